# The sources that compile on their own, outside the unity batches of their
# target (MIRVAK_UNITY): each defines a file-local name (an anonymous
# namespace's constant, function or type) that another source of the same
# target defines too, which one batch cannot hold twice. A source whose
# file-local names clash in a new batch goes on this list (or its names get
# distinct); files with their own compile definitions are left out of the
# batches by CMake itself.
set(MIRVAK_UNITY_ALONE
  lib/http/websocket.cpp
  lib/store/blobs/blob_ops_test.cpp
  lib/store/blobs/blob_store_test.cpp
  lib/store/keys/keyspace_test.cpp
  lib/store/mailboxes/message_store_test.cpp
  lib/store/records/summary_test.cpp
  lib/store/spam/spam_store_test.cpp
  lib/store/testing/nats_server.cpp
  lib/store/write/append_test.cpp
  lib/store/write/fts_backfill_test.cpp
  lib/store/write/fts_indexer_test.cpp
  lib/store/write/message_ops_test.cpp
)
