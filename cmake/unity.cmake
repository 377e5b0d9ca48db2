# The sources that compile on their own, outside the unity batches of their
# target (MIRVAK_UNITY): each defines a file-local name (an anonymous
# namespace's constant, function or type) that another source of the same
# target defines too, which one batch cannot hold twice. A source whose
# file-local names clash in a new batch goes on this list (or its names get
# distinct); files with their own compile definitions are left out of the
# batches by CMake itself.
set(MIRVAK_UNITY_ALONE
  lib/http/websocket.cpp
)
