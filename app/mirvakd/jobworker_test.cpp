// The admin job worker's handlers against a real registry, job store and
// mail store on a scratch embedded database.
#include "jobworker.hpp"

#include "admin/testing/registry_fixture.hpp"
#include "core/bytes.hpp"
#include "net/blocking.hpp"
#include "store/blobs/blob.hpp"
#include "purge.hpp"
#include "links/links.hpp"
#include "links/offload.hpp"
#include "store/store.hpp"

#include "core/json.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace mirvak::daemon::jobworker {
namespace {

using admin::testing::ok;
using admin::testing::run_sync;
using admin::jobs::Job;
using admin::jobs::JobStatus;
using admin::jobs::JobType;
using admin::jobs::Progress;
using store::Keyspace;

// Of the 130 pushes, e0 to e99 fill the list, e100 finds 100 entries and is replaced by the
// closing line, and e101 to e129 find 101 and are dropped. That leaves 101 entries.
TEST(PushError, KeepsAHundredThenOneClosingLine) {
  std::vector<std::string> errors;
  for (int i = 0; i < 130; ++i) push_error(errors, "e" + std::to_string(i));
  ASSERT_EQ(errors.size(), 101u);
  EXPECT_EQ(errors[99], "e99");
  EXPECT_EQ(errors[100], "further row errors are not listed; progress.failed is the exact count");
}

// Gives each handler test a job store and a mail store on the same database as the registry, so a
// test can check a handler's effect by reading keys directly. Tenant t1 owns x.test and t2 owns
// y.test, and the helpers create their jobs and messages for t1.
class WorkerTest : public admin::testing::RegistryTest {
 protected:
  WorkerTest()
      : jobs_(db_),
        store_(std::make_shared<const store::Store>(db_, store::BlobStore::open_files(dir_.sub("blobs"), pool_))) {
    seed_tenant("t1", admin::TenantStatus::Active, {"x.test"});
    seed_tenant("t2", admin::TenantStatus::Active, {"y.test"});
    // Import rows name their domain by id, so these two entries are what "dom-x.test" and
    // "dom-y.test" resolve through. The second is a real domain of the other tenant, which
    // BulkRowsByConflictMode uses for a row that must be refused.
    put(Keyspace::domain_by_id("dom-x.test"), R"({"domainId":"dom-x.test","domain":"x.test","tenant":"t1"})");
    put(Keyspace::domain_by_id("dom-y.test"), R"({"domainId":"dom-y.test","domain":"y.test","tenant":"t2"})");
  }

  // A claimed job of `type` with these params and payload.
  Job job(JobType type, std::string params, std::string payload = {}) {
    // The claim takes whatever job the store hands out, not this one by its id, so no other ready
    // job may be waiting when this is called. Jobs of earlier calls are already claimed and do not
    // get in the way.
    ok(run_sync(jobs_.create_with_payload(type, admin::Subject::tenant("t1"), std::move(params), std::move(payload))));
    auto claimed = ok(run_sync(jobs_.claim("test:1")));
    if (!claimed) throw std::runtime_error("nothing to claim");
    return *claimed;
  }

  Outcome bulk(std::string params, std::string payload) {
    return run_sync(bulk_accounts(jobs_, reg(), job(JobType::BulkAccounts, std::move(params), std::move(payload))));
  }

  // "rows" is 1 whatever the payload holds. The totals the tests expect, such as "of 4 row(s)",
  // therefore come from the decoded payload and not from this member.
  static std::string params(std::string_view mode, bool dry = false) {
    return std::string(R"({"dryRun":)") + (dry ? "true" : "false") + R"(,"onConflict":")" + std::string(mode) +
           R"(","rows":1,"tenantId":"t1"})";
  }

  std::size_t account_keys(const std::string& tenant, const std::string& address) {
    const std::string a = Keyspace::account(tenant, address);
    // The zero byte closes the address, so keys of a longer address that starts with the same text
    // are not counted. It is built as a one-character string because appending the literal "\0"
    // would append nothing.
    return count_range(a + std::string(1, '\0'));
  }

  void add_message(const std::string& address, const std::string& mailbox) {
    (void)run_sync(store_->create_mailbox("t1", address, mailbox, {}));
    // The result of creating the mailbox is dropped because a test may add several messages to one
    // mailbox, and from the second on it already exists. A mailbox that is really missing shows up
    // here, as a failed append.
    auto appended = run_sync(store_->append_message("t1", address, mailbox,
                                                    "From: a@b.test\r\nSubject: s\r\n\r\nhello\r\n", std::nullopt,
                                                    {}, std::nullopt, std::nullopt));
    if (!appended) throw std::runtime_error(appended.error().to_string());
  }

  // Must stay declared before store_: members are built in declaration order, and the constructor
  // hands this pool to the blob store while it initialises store_.
  net::BlockingPool pool_{2};
  admin::jobs::JobStore jobs_;
  std::shared_ptr<const store::Store> store_;
};

// Refusals that concern the whole job end as Failed with exactly one error and zero counters, and
// no summary line. Errors of single rows, in the tests below, give Partial instead.
TEST_F(WorkerTest, BulkJobLevelRefusals) {
  const std::string no_conflict =
      "the job carries no recognisable onConflict; refusing rather than choosing one, because each of the three "
      "does something different to existing accounts";
  struct Case {
    const char* name;
    std::string params;
    std::string payload;
    std::string error;
  };
  // Each job's subject is tenant t1, so the first case shows that bulk_accounts takes the tenant
  // from the params and not from the subject. The mode is compared exactly: neither letter case
  // nor a leading space is forgiven.
  const Case cases[] = {
      {"no tenant", R"({"onConflict":"skip"})", "[]", "the job carries no tenantId"},
      {"capital mode", R"({"tenantId":"t1","onConflict":"Skip"})", "[]", no_conflict},
      {"padded mode", R"({"tenantId":"t1","onConflict":" skip"})", "[]", no_conflict},
      {"no rows", params("skip"), "",
       "the job's rows are missing; it was queued with them in the same transaction, so this is not a partial write"},
  };
  for (const auto& c : cases) {
    const Outcome o = bulk(c.params, c.payload);
    EXPECT_EQ(o.status, JobStatus::Failed) << c.name;
    EXPECT_EQ(o.errors, std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(o.progress, Progress{}) << c.name;
  }
  // An object is valid JSON but not a list of rows. Only the start of the message is compared,
  // since the rest depends on the decoder.
  const Outcome bad = bulk(params("skip"), "{}");
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_TRUE(bad.errors[0].starts_with("the job's rows will not decode: ")) << bad.errors[0];
  // An empty list is a valid import of nothing and succeeds, while the empty payload above counts
  // as missing rows.
  const Outcome empty = bulk(params("skip"), "[]");
  EXPECT_EQ(empty.status, JobStatus::Succeeded);
  EXPECT_EQ(empty.errors,
            std::vector<std::string>{"import: 0 created, 0 updated, 0 skipped, 0 failed, of 0 row(s) (onConflict=skip)"});
}

// Runs the same four rows under each conflict mode. The cases must stay in this order, because
// each one starts from the accounts the earlier ones left behind.
TEST_F(WorkerTest, BulkRowsByConflictMode) {
  const auto existing = create("t1", "taken", "x.test");
  // Rows are numbered from 0 in the messages. Row 0 is new, row 1 matches the existing "taken"
  // although it is written "Taken", row 2 names the other tenant's domain, and row 3 is new and
  // brings an alias.
  const std::string rows =
      R"([{"domainId":"dom-x.test","localPart":"new1"},)"
      R"({"domainId":"dom-x.test","localPart":"Taken","displayName":"Renamed","quotaBytes":77},)"
      R"({"domainId":"dom-y.test","localPart":"stranger"},)"
      R"({"domainId":"dom-x.test","localPart":"new2","aliases":["second@x.test"]}])";
  struct Case {
    std::string mode;
    bool dry;
    std::vector<std::string> errors;
    Progress progress;
    JobStatus status;
  };
  const std::string foreign = "row 2: invalid: unknown domainId: dom-y.test";
  // The summary comes first, then the row errors in row order. In the counters, created, updated
  // and skipped rows all count as done: skip gives 2 + 0 + 1 = 3 done and 1 failed of 4. Mode
  // error turns the existing account into a failure, so it gives 2 and 2.
  const Case cases[] = {
      {"skip", true,
       {"DRY RUN — nothing was written: 2 created, 0 updated, 1 skipped, 1 failed, of 4 row(s) (onConflict=skip)",
        foreign},
       {4, 3, 1}, JobStatus::Partial},
      {"error", true,
       {"DRY RUN — nothing was written: 2 created, 0 updated, 0 skipped, 2 failed, of 4 row(s) (onConflict=error)",
        "row 1: Taken already exists", foreign},
       {4, 2, 2}, JobStatus::Partial},
      {"update", false,
       {"import: 2 created, 1 updated, 0 skipped, 1 failed, of 4 row(s) (onConflict=update)", foreign},
       {4, 3, 1}, JobStatus::Partial},
      // The rows of the real run exist now: a second run skips them.
      {"skip", false,
       {"import: 0 created, 0 updated, 3 skipped, 1 failed, of 4 row(s) (onConflict=skip)", foreign},
       {4, 3, 1}, JobStatus::Partial},
  };
  for (const auto& c : cases) {
    if (c.dry) {
      // This looks at the state before the case runs, so the second dry run checks the first. That
      // the second wrote nothing shows in the update case, which can still create 2 accounts.
      EXPECT_EQ(count_range(Keyspace::prov_account_prefix("t1")), 1u);
    }
    const Outcome o = bulk(params(c.mode, c.dry), rows);
    EXPECT_EQ(o.errors, c.errors) << c.mode;
    EXPECT_EQ(o.progress, c.progress) << c.mode;
    EXPECT_EQ(o.status, c.status) << c.mode;
  }
  // "taken", new1 and new2. The refused row 2 leaves no record in any mode.
  EXPECT_EQ(count_range(Keyspace::prov_account_prefix("t1")), 3u);
  const auto updated = *ok(run_sync(reg().account_by_id(existing.id)));
  EXPECT_EQ(updated.display_name, "Renamed");
  EXPECT_EQ(updated.quota_bytes, 77u);
  // An update changes only what the row names. Row 1 gives a display name and a quota but no
  // aliases, so the old aliases stay.
  EXPECT_EQ(updated.aliases, existing.aliases);
  EXPECT_TRUE(ok(run_sync(reg().account_by_address("second@x.test"))));
}

// Covers both ways a bulk run is cut short: the error list stops growing while the rows go on, and
// the run itself stops once the job is no longer this worker's.
TEST_F(WorkerTest, BulkCapsRowErrorsAndStopsWithoutTheLease) {
  std::string rows = "[";
  for (int i = 0; i < 120; ++i) rows += std::string(i ? "," : "") + R"({"domainId":"nope","localPart":"u"})";
  rows += "]";
  const Outcome o = bulk(params("skip"), rows);
  // One summary, 100 row errors and the closing line make 102: the summary does not use up one of
  // the 100 places.
  ASSERT_EQ(o.errors.size(), 102u);
  EXPECT_EQ(o.errors[1], "row 0: invalid: unknown domainId: nope");
  EXPECT_EQ(o.errors.back(), "further row errors are not listed; progress.failed is the exact count");
  // The counter goes on past the cap, so it holds all 120 failures. The status is Partial even
  // though no row succeeded.
  EXPECT_EQ(o.progress, (Progress{120, 0, 120}));
  EXPECT_EQ(o.status, JobStatus::Partial);

  // A job that is no longer running (another run recorded its outcome)
  // stops at the next heartbeat, without a summary.
  const Job j = job(JobType::BulkAccounts, params("skip"), R"([{"domainId":"dom-x.test","localPart":"late"}])");
  // j keeps the state it had when claimed, so the handler can learn of the recorded outcome only
  // by asking the store. The expected "after 0 row(s)" shows that it asks before the first row,
  // and the account is not created.
  ok(run_sync(jobs_.finish(j.id, JobStatus::Succeeded, {}, std::nullopt, {})));
  const Outcome stopped = run_sync(bulk_accounts(jobs_, reg(), j));
  EXPECT_EQ(stopped.errors, std::vector<std::string>{"stopped after 0 row(s): this worker no longer holds the job's "
                                                     "lease, so another worker is running it"});
  // A stopped run carries the status Succeeded, which is also Outcome's default, so only the error
  // line tells it from a completed one.
  EXPECT_EQ(stopped.status, JobStatus::Succeeded);
  EXPECT_FALSE(ok(run_sync(reg().account_by_address("late@x.test"))));
}

// A job type without a handler gives a failed outcome that names the type, rather than an
// exception out of dispatch.
TEST_F(WorkerTest, UnhandledTypesFailWithTheirName) {
  const Job j = job(JobType::DkimRotate, "{}");
  const Outcome o = run_sync(dispatch(j, jobs_, store_, reg()));
  EXPECT_EQ(o.status, JobStatus::Failed);
  EXPECT_EQ(o.errors, std::vector<std::string>{
                          "job type dkim_rotate is defined by the API but this node has no handler for it yet"});
}

// ---- Mailbox restore ------------------------------------------------------------------

class RestoreTest : public WorkerTest {
 protected:
  // The environment belongs to the whole process and outlives the fixture, so a command left set
  // would leak into later tests.
  ~RestoreTest() override { ::unsetenv("MIRVAK_RESTORE_COMMAND"); }

  // An executable script in the scratch directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.sub(name);
    // The temporary stream closes the file at the end of this statement. That has to happen before
    // the script is started, because Linux refuses to execute a file that is still open for
    // writing.
    std::ofstream(path) << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Takes effect at the next restore, since restore_command reads the variable at each call.
  static void configure(const std::string& command) { ::setenv("MIRVAK_RESTORE_COMMAND", command.c_str(), 1); }

  // `extra` is spliced in before the last member, so it must be empty or whole members with a
  // trailing comma, such as "ticketRef":"T-1", to keep the JSON valid.
  static std::string plan(std::string_view extra = {}) {
    return std::string(R"({"address":"a@x.test","pointInTime":"2026-08-01T09:30:00Z","prefix":"RESTORED",)") +
           std::string(extra) + R"("tenantId":"t1"})";
  }

  // The first heartbeat comes one period after the start, so with the default of 30 seconds the
  // short scripts here finish before any is sent. Tests of the lease pass a short period.
  Outcome restore(const std::string& params, std::chrono::milliseconds period = std::chrono::seconds(30)) {
    return run_sync(mailbox_restore(jobs_, job(JobType::MailboxRestore, params), period));
  }

  static std::string read(const std::string& path) {
    // A file that does not exist reads as an empty string, so it is the caller's parsing that then
    // fails.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static std::vector<std::string> failed(std::string text) { return {std::move(text)}; }
};

TEST_F(RestoreTest, CommandConfiguration) {
  ::unsetenv("MIRVAK_RESTORE_COMMAND");
  EXPECT_FALSE(restore_command());
  configure("   ");
  EXPECT_FALSE(restore_command());
  // The bytes ff and fe cannot occur in UTF-8, so the value counts as unset even though a path
  // follows them.
  configure("\xff\xfe/bin/true");
  EXPECT_FALSE(restore_command());
  configure(" /bin/true");
  // White space matters only for deciding whether a command is set at all; the value itself is not
  // trimmed.
  EXPECT_EQ(restore_command(), " /bin/true");
}

TEST_F(RestoreTest, JobLevelRefusals) {
  const std::string no_command =
      "this node has no restore procedure configured (MIRVAK_RESTORE_COMMAND); the job was queued on a node that did";
  ::unsetenv("MIRVAK_RESTORE_COMMAND");
  EXPECT_EQ(restore(plan()).errors, failed(no_command));
  configure("  ");
  EXPECT_EQ(restore(plan()).errors, failed(no_command));

  configure("/bin/true");
  const std::string missing = "the job is missing address, tenantId, pointInTime or prefix";
  // In turn: no members, a document that is no object, an empty prefix, a tenantId of the wrong
  // type, and no pointInTime. Absent, empty and mistyped members all give the same message.
  for (const std::string& params :
       {std::string("{}"), std::string("null"), std::string(R"({"address":"a@x.test","pointInTime":"p","prefix":"","tenantId":"t1"})"),
        std::string(R"({"address":"a@x.test","pointInTime":"p","prefix":"R","tenantId":7})"),
        std::string(R"({"address":"a@x.test","prefix":"R","tenantId":"t1"})")}) {
    const Outcome o = restore(params);
    EXPECT_EQ(o.status, JobStatus::Failed) << params;
    EXPECT_EQ(o.errors, failed(missing)) << params;
  }

  // Started directly: a leading space is part of the program's name, and a
  // shell command line is a name no program has.
  configure(" /bin/true");
  EXPECT_EQ(restore(plan()).errors,
            failed("could not start the restore procedure  /bin/true: No such file or directory"));
  // The whole string is taken as one program name, so the start fails. Had a shell read it, the
  // touch would have left the file that is looked for below.
  configure("true; touch " + dir_.sub("shell-ran"));
  EXPECT_EQ(restore(plan()).status, JobStatus::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir_.sub("shell-ran")));
  // The file is written without any execute permission, so the start fails with "Permission
  // denied", unlike the missing program above.
  const std::string not_executable = dir_.sub("plain");
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  configure(not_executable);
  EXPECT_EQ(restore(plan()).errors,
            failed("could not start the restore procedure " + not_executable + ": Permission denied"));
}

TEST_F(RestoreTest, TheChildSeesExactlyTheJobsEnvironmentAndNoArguments) {
  ::setenv("MIRVAK_SECRET_OF_THE_DAEMON", "s3cret", 1);
  const std::string out = dir_.sub("env.json");
  // The environment the program was started with, as the kernel holds it.
  configure(script("dump", "#!/usr/bin/python3\nimport json, sys\n"
                           "env = open('/proc/self/environ', 'rb').read().decode().split('\\0')\n"
                           "env = dict(e.split('=', 1) for e in env if e)\n"
                           "json.dump({'argv': sys.argv[1:], 'env': env}, open('" +
                               out + "', 'w'), sort_keys=True)\n"));
  // This text is pasted into the JSON as it is, so each \" is a JSON escape and reaches the
  // program as a plain quote. The shell characters must arrive unchanged.
  const std::string awkward = R"(a b \"quoted\" 'single'; rm -rf / $(id) `id` | & > x)";
  // The number 3 among the folders is left out of the joined list, which becomes INBOX,Sent
  // Items,Q;"x". The names are joined by commas with no quoting.
  const Outcome o = restore(
      R"({"address":"a@x.test","folders":["INBOX","Sent Items",3,"Q;\"x\""],"pointInTime":")" + awkward +
      R"(","prefix":"RESTORED 2026; $HOME","tenantId":"t1"})");
  ::unsetenv("MIRVAK_SECRET_OF_THE_DAEMON");
  EXPECT_EQ(o.status, JobStatus::Succeeded);
  EXPECT_TRUE(o.errors.empty());
  // A restore counts as a single unit of work: one in total, one done, none failed.
  EXPECT_EQ(o.progress, (Progress{1, 1, 0}));
  auto doc = core::JsonDocument::parse(read(out));
  ASSERT_TRUE(doc) << read(out);
  EXPECT_EQ(doc->root().find("argv")->size(), 0u);
  const auto env = *doc->root().find("env");
  std::map<std::string, std::string> seen;
  for (std::size_t i = 0; i < env.size(); ++i) seen[std::string(env.key_at(i))] = env.value_at(i).as_string();
  // The comparison is exact, so the variable set on the daemon above must not show up, and a
  // missing ticket reference must arrive as an empty variable. The job id is generated, so it is
  // copied from what was seen.
  const std::map<std::string, std::string> want{
      {"MIRVAK_RESTORE_ADDRESS", "a@x.test"},
      {"MIRVAK_RESTORE_FOLDERS", "INBOX,Sent Items,Q;\"x\""},
      {"MIRVAK_RESTORE_JOB_ID", seen["MIRVAK_RESTORE_JOB_ID"]},
      {"MIRVAK_RESTORE_POINT_IN_TIME", R"(a b "quoted" 'single'; rm -rf / $(id) `id` | & > x)"},
      {"MIRVAK_RESTORE_PREFIX", "RESTORED 2026; $HOME"},
      {"MIRVAK_RESTORE_TARGET", "side_by_side"},
      {"MIRVAK_RESTORE_TENANT", "t1"},
      {"MIRVAK_RESTORE_TICKET_REF", ""},
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
  };
  EXPECT_EQ(seen, want);
  // Needed besides the map comparison: reading a missing id through operator[] above inserts an
  // empty one into `seen`, and both maps would still be equal.
  EXPECT_FALSE(seen["MIRVAK_RESTORE_JOB_ID"].empty());

  // Optional members: folders absent and a ticket reference.
  ASSERT_EQ(restore(plan(R"("ticketRef":"T-1",)")).status, JobStatus::Succeeded);
  doc = core::JsonDocument::parse(read(out));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().find("env")->find("MIRVAK_RESTORE_FOLDERS")->as_string(), "");
  EXPECT_EQ(doc->root().find("env")->find("MIRVAK_RESTORE_TICKET_REF")->as_string(), "T-1");
}

TEST_F(RestoreTest, ExitStatusBecomesTheOutcome) {
  const std::string tail = "; its own output is in this node's journal";
  struct Case {
    std::string body;
    std::vector<std::string> errors;
  };
  // Only the exit status shapes the error: the text the first script writes to standard error is
  // not repeated in it. A shell that kills itself has no exit code, hence the separate wording for
  // a signal.
  const std::vector<Case> cases{
      {"echo 'restore failed: no backup' >&2\nexit 3\n", failed("the restore procedure exited 3" + tail)},
      {"exit 255\n", failed("the restore procedure exited 255" + tail)},
      {"kill -KILL $$\n", failed("the restore procedure exited on a signal" + tail)},
      // Much output: it goes to the daemon's own standard output, unread.
      {"head -c 8000000 /dev/zero\nexit 0\n", {}},
  };
  const std::string captured = dir_.sub("stdout");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    configure(script("case" + std::to_string(i), "#!/bin/sh\n" + cases[i].body));
    // Text still buffered here would otherwise be written to the capture file after the switch and
    // spoil its size.
    std::fflush(stdout);
    // Descriptor 1 of the test process points at the file only while the restore runs, and the
    // program inherits it. The saved copy puts the real output back before the checks print
    // anything.
    const int saved = ::dup(1);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 1);
    ::close(file);
    const Outcome o = restore(plan());
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(o.errors, cases[i].errors) << cases[i].body;
    EXPECT_EQ(o.status, cases[i].errors.empty() ? JobStatus::Succeeded : JobStatus::Failed) << cases[i].body;
    EXPECT_EQ(o.progress, cases[i].errors.empty() ? (Progress{1, 1, 0}) : Progress{}) << cases[i].body;
  }
  // Each case truncates the file, so this is the output of the last one. Its 8000000 bytes far
  // exceed what a pipe buffers, so a handler that piped the output without reading it would have
  // blocked the program.
  EXPECT_EQ(std::filesystem::file_size(captured), 8000000u);
}

TEST_F(RestoreTest, ALostLeaseKillsTheProgramsProcessGroup) {
  const std::string pidfile = dir_.sub("sleeper.pid");
  // The shell starts a child, writes down the child's process id and waits. Killing the shell
  // alone would leave the sleep running, so the test follows the child.
  configure(script("hang", "#!/bin/sh\nsleep 600 &\necho $! > " + pidfile + "\nwait\n"));
  // Another worker recorded an outcome for the job: the next heartbeat
  // answers false.
  const Job j = job(JobType::MailboxRestore, plan());
  ok(run_sync(jobs_.finish(j.id, JobStatus::Failed, {}, std::nullopt, {"other"})));
  // The program is started although the job is already finished, because the lease is first
  // checked at the first heartbeat. The 200 ms until then give the script time to write its pid
  // file.
  const Outcome o = run_sync(mailbox_restore(jobs_, j, std::chrono::milliseconds(200)));
  EXPECT_EQ(o.errors, failed("stopped: this worker no longer holds the job's lease, so another worker is running "
                             "the restore"));
  // The shell's own child went with it.
  const pid_t sleeper = std::stoi(read(pidfile));
  bool gone = false;
  // Signal 0 sends nothing and only asks whether the process exists. A killed process still exists
  // until its parent collects it, so the check is repeated for up to 500 times 20 ms, or 10
  // seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(RestoreTest, HeartbeatsKeepALongRestoreRunning) {
  configure(script("slow", "#!/bin/sh\nsleep 1\nexit 0\n"));
  const Job j = job(JobType::MailboxRestore, plan());
  // A run of one second with a 20 ms period goes through many heartbeats, and a single one
  // answered with false would have ended the restore.
  const Outcome o = run_sync(mailbox_restore(jobs_, j, std::chrono::milliseconds(20)));
  EXPECT_EQ(o.status, JobStatus::Succeeded);
  EXPECT_EQ(o.progress, (Progress{1, 1, 0}));
  // The heartbeats stored the running progress.
  auto stored = ok(run_sync(jobs_.get(j.id)));
  ASSERT_TRUE(stored);
  // The handler returns the final 1 of 1 but does not store it. The store still holds what the
  // heartbeats wrote, and the final counters are left to whoever records the outcome.
  EXPECT_EQ(stored->progress, (Progress{1, 0, 0}));
}

TEST_F(RestoreTest, DispatchRunsTheRestore) {
  // This program exits with 1, so the expected error can come only from a restore that really ran
  // it.
  configure("/bin/false");
  const Outcome o = run_sync(dispatch(job(JobType::MailboxRestore, plan()), jobs_, store_, reg()));
  EXPECT_EQ(o.errors, failed("the restore procedure exited 1; its own output is in this node's journal"));
}

TEST_F(WorkerTest, PurgeRemovesTheAccountAndNothingElse) {
  const auto gone = create("t1", "gone", "x.test", {"alias@x.test"});
  const auto kept = create("t1", "kept", "x.test");
  add_message(gone.address, "INBOX");
  add_message(gone.address, "INBOX");
  add_message(gone.address, "Archive");
  add_message(kept.address, "INBOX");
  // Taken before the purge and compared afterwards, so that a purge reaching into a neighbour's
  // keys is noticed.
  const std::size_t kept_keys = account_keys("t1", kept.address);
  ASSERT_GT(account_keys("t1", gone.address), 0u);

  // The id is passed apart from the record, so a job can pair one account's address with another
  // account's id.
  auto params = [](const admin::AccountRecord& a, std::string id) {
    return R"({"accountId":")" + id + R"(","address":")" + a.address + R"("})";
  };
  // A job naming an address that now belongs to another account deletes nothing.
  Outcome o = run_sync(account_purge(job(JobType::AccountPurge, params(gone, kept.id)), jobs_, *store_, reg()));
  EXPECT_EQ(o.errors, std::vector<std::string>{"gone@x.test is now account " + gone.id + " and not " + kept.id +
                                               "; refusing to delete an account the request did not name"});
  EXPECT_TRUE(ok(run_sync(reg().account_by_id(gone.id))));

  o = run_sync(account_purge(job(JobType::AccountPurge, params(gone, gone.id)), jobs_, *store_, reg()));
  EXPECT_EQ(o.status, JobStatus::Succeeded) << (o.errors.empty() ? "" : o.errors[0]);
  // The counters are messages: two in INBOX and one in Archive. Mailboxes, addresses and the
  // account record are not counted.
  EXPECT_EQ(o.progress, (Progress{3, 3, 0}));
  EXPECT_EQ(account_keys("t1", gone.address), 0u);
  EXPECT_FALSE(ok(run_sync(reg().account_by_id(gone.id))));
  EXPECT_FALSE(get(Keyspace::prov_addr("alias@x.test")));
  EXPECT_FALSE(get(Keyspace::prov_addr(gone.address)));
  EXPECT_EQ(account_keys("t1", kept.address), kept_keys);
  EXPECT_TRUE(ok(run_sync(reg().account_by_id(kept.id))));

  // Once gone, a rerun finds nothing to do.
  o = run_sync(account_purge(job(JobType::AccountPurge, params(gone, gone.id)), jobs_, *store_, reg()));
  // An account that is already gone is a success with zero counters, not an error. A job whose
  // worker died after the deletion runs again and must be able to end well.
  EXPECT_EQ(o.status, JobStatus::Succeeded);
  EXPECT_EQ(o.progress, Progress{});
  auto again = run_sync(purge::delete_account_fully(*store_, reg(), "t1", gone.address, gone.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, purge::PurgeReport{});

  o = run_sync(account_purge(job(JobType::AccountPurge, R"({"address":"x"})"), jobs_, *store_, reg()));
  EXPECT_EQ(o.errors, std::vector<std::string>{"the job carries no accountId"});
}

TEST_F(WorkerTest, PurgeRemovesTheAccountsCalendarsAndAddressBooks) {
  using store::dav::DavKind;
  const auto gone = create("t1", "dav", "x.test");
  const auto kept = create("t1", "davkept", "x.test");
  for (const auto* a : {&gone, &kept}) {
    ASSERT_TRUE(run_sync(store_->dav_create_collection("t1", a->address, DavKind::Calendar, "personal", "Calendar")));
    ASSERT_TRUE(run_sync(store_->dav_create_collection("t1", a->address, DavKind::Calendar, "work", "Work")));
    ASSERT_TRUE(run_sync(store_->dav_create_collection("t1", a->address, DavKind::AddressBook, "contacts", "Contacts")));
    ASSERT_TRUE(run_sync(store_->dav_put_object("t1", a->address, DavKind::Calendar, "work", "big",
                                                std::string(100000, 'x'), store::dav::WriteCondition::none())));
  }
  auto r = run_sync(purge::delete_account_fully(*store_, reg(), "t1", gone.address, gone.id));
  ASSERT_TRUE(r) << r.error().to_string();
  // Two calendars and one address book. The object inside "work" is not counted, but its keys must
  // be gone as well, which the next check covers.
  EXPECT_EQ(r->dav_collections, 3u);
  EXPECT_EQ(account_keys("t1", gone.address), 0u);
  auto gone_list = run_sync(store_->dav_list_collections("t1", gone.address, DavKind::Calendar));
  ASSERT_TRUE(gone_list);
  EXPECT_TRUE(gone_list->empty());
  auto kept_list = run_sync(store_->dav_list_collections("t1", kept.address, DavKind::Calendar));
  ASSERT_TRUE(kept_list);
  // The list is asked for by kind, so the address book is not in it and 2 is the full number.
  EXPECT_EQ(kept_list->size(), 2u);
  auto kept_obj = run_sync(store_->dav_get_object("t1", kept.address, DavKind::Calendar, "work", "big"));
  ASSERT_TRUE(kept_obj);
  EXPECT_TRUE(kept_obj->has_value());
}

TEST_F(WorkerTest, PurgeEndsTheAccountsFileLinks) {
  const auto gone = create("t1", "linker", "x.test");
  const auto kept = create("t1", "linkkept", "x.test");
  const links::Links links(*store_);
  // Both accounts link the same body, so the body outlives the purge with
  // one reference less.
  auto blob = run_sync(links::put_blob_referenced(*store_, "the shared file"));
  ASSERT_TRUE(blob);
  // The same bytes are stored once but counted twice, so the blob starts with two references, one
  // for each account's link.
  ASSERT_TRUE(run_sync(links::put_blob_referenced(*store_, "the shared file")));
  std::vector<links::LinkId> ids;
  for (const auto* a : {&gone, &kept}) {
    const links::LinkId id = links::Token::generate().hash();
    ids.push_back(id);
    // 15 is the length in bytes of "the shared file", and the record names the body by its hash in
    // hex.
    auto record = links::new_record("t1", a->address, blob->hex(), "f.txt", "text/plain", 15, 86400);
    ASSERT_TRUE(run_sync(links.create(record, id)));
  }
  auto r = run_sync(purge::delete_account_fully(*store_, reg(), "t1", gone.address, gone.id));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->links, 1u);
  EXPECT_FALSE(get(Keyspace::download_link(ids[0])));
  EXPECT_TRUE(get(Keyspace::download_link(ids[1])));
  // Two references less the one the purge gave back. At zero the other account's link would have
  // lost its body.
  EXPECT_EQ(core::le_counter(get(Keyspace::blob(blob->bytes())).value_or("")), 1u);
  auto served = run_sync(store_->read_blob(*blob));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, "the shared file");
  // A rerun finds no link left.
  auto again = run_sync(purge::delete_account_fully(*store_, reg(), "t1", gone.address, gone.id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->links, 0u);
}

TEST_F(WorkerTest, PurgeRefusesTheRangeClearWhileQuotaRemains) {
  const auto a = create("t1", "odd", "x.test");
  // Writes a quota that no message accounts for, a state in which deleting the messages cannot
  // bring it down to zero.
  put(Keyspace::quota("t1", a.address), core::le64(5));
  auto r = run_sync(purge::delete_account_fully(*store_, reg(), "t1", a.address, a.id));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "refusing the range clear: 0 messages and 5 bytes of quota remain (clearing now would strand their blob "
            "refcounts permanently)");
  // Fenced, not removed: the record stays for a later run.
  EXPECT_EQ(ok(run_sync(reg().account_by_id(a.id)))->status, admin::AccountStatus::Deleted);
  // The quota entry survives because the purge stops before it clears the account's range. The
  // account is marked Deleted before that point, so the mark stays even though the run failed.
  EXPECT_TRUE(get(Keyspace::quota("t1", a.address)));
}

}  // namespace
}  // namespace mirvak::daemon::jobworker
