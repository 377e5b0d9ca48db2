# The sources that compile on their own, outside the unity batches of their
# target (MIRVAK_UNITY). File-local names (an anonymous namespace's
# constants, functions and types, `static` ones) are distinct across the
# sources of a target, so that any batch can hold any of them: a new source
# keeps to that (a file-specific name, or a helper shared through a header)
# rather than going on this list. Files with their own compile definitions
# are left out of the batches by CMake itself.
#
# lib/http/websocket.cpp stays alone for its size: its compile alone is the
# longest of the build (about 40 s), and in a batch it would make that batch
# the long pole of a parallel build.
set(MIRVAK_UNITY_ALONE
  lib/http/websocket.cpp
)
