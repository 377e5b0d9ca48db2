# The sources that compile on their own, outside the unity batches of their
# target (MIRVAK_UNITY): each defines a file-local name (an anonymous
# namespace's constant, function or type) that another source of the same
# target defines too, which one batch cannot hold twice. A source whose
# file-local names clash in a new batch goes on this list (or its names get
# distinct); files with their own compile definitions are left out of the
# batches by CMake itself.
set(MIRVAK_UNITY_ALONE
  lib/http/websocket.cpp
  lib/jmap/dispatch.cpp
  lib/jmap/email/changes.cpp
  lib/jmap/email/download.cpp
  lib/jmap/email/get.cpp
  lib/jmap/email/import.cpp
  lib/jmap/email/patch.cpp
  lib/jmap/email/set.cpp
  lib/jmap/groupware/jscalendar.cpp
  lib/jmap/push.cpp
  lib/jmap/query/email_query.cpp
  lib/jmap/quota/quota.cpp
  lib/jmap/resultref.cpp
  lib/jmap/server.cpp
  lib/jmap/submission/submission.cpp
  lib/jmap/websocket.cpp
  lib/jmap/groupware/projection_test.cpp
  lib/jmap/jmap_test.cpp
  lib/quorvel/dnscheck.cpp
  lib/quorvel/doctor.cpp
  lib/quorvel/install_backup.cpp
  lib/quorvel/interview.cpp
  lib/quorvel/plan.cpp
  lib/quorvel/preflight.cpp
  lib/quorvel/tlsprobe.cpp
  lib/quorvel/upgrade_run.cpp
  lib/smtp/deliver.cpp
  lib/smtp/imip_in.cpp
  lib/smtp/sieve_route.cpp
  lib/smtp/spam.cpp
  lib/smtp/vacation.cpp
  lib/smtp/server_test.cpp
  lib/smtp/spam_test.cpp
  lib/smtp/vacation_test.cpp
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
  app/mirvak-cell-ops/frame.cpp
  app/mirvakd/acme_dns.cpp
  app/mirvakd/assist.cpp
  app/mirvakd/background_tasks.cpp
  app/mirvakd/cells.cpp
  app/mirvakd/classify.cpp
  app/mirvakd/dav_scheduling.cpp
  app/mirvakd/http_surface.cpp
  app/mirvakd/line_listeners.cpp
  app/mirvakd/mail_adapters.cpp
  app/mirvakd/mail_intake.cpp
  app/mirvakd/main.cpp
  app/mirvakd/portal.cpp
  app/mirvakd/registries_setup.cpp
  app/mirvakd/restore.cpp
  app/mirvakd/seed.cpp
  app/mirvakd/settings_setup.cpp
  app/mirvakd/startup.cpp
  app/mirvakd/storage_setup.cpp
  app/mirvakd/text_index.cpp
  app/mirvakd/zonefeed.cpp
)
