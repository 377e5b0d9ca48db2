// Drives mirvakd's JMAP API with the jmap-jam client and prints what it saw
// as one JSON object; the Python test judges it. The daemon sends through a
// recording mail server the test runs.
//   node client.mjs <session url> <bearer token>
import { JamClient } from "jmap-jam";

const [sessionUrl, bearerToken] = process.argv.slice(2);
const out = {};
const client = new JamClient({ sessionUrl, bearerToken });

const session = await client.session;
out.username = session.username;
out.apiUrl = session.apiUrl;
out.capabilities = Object.keys(session.capabilities).sort();

const [echo] = await client.api.Core.echo({ hello: "jam", n: [1, 2] });
out.echo = echo;

const [many] = await client.requestMany((t) => {
  const first = t.Core.echo({ list: [{ id: "a" }, { id: "b" }] });
  const second = t.Core.echo({ ids: first.$ref("/list/*/id") });
  return { first, second };
});
out.many = many;

try {
  await client.api.Core.nothing({});
  out.unknown = "no error";
} catch (e) {
  out.unknown = e;
}

// A refused token: the session fetch gets a bare 401, which the client
// cannot read as a session.
const refused = new JamClient({ sessionUrl, bearerToken: "not.a.token" });
refused.session.catch(() => {});
try {
  const r = await fetch(sessionUrl, { headers: { Authorization: "Bearer not.a.token" } });
  out.refusedStatus = r.status;
  await refused.api.Core.echo({});
  out.refused = "no error";
} catch (e) {
  out.refused = String(e?.message ?? e);
}

// The usual one-request send: a draft created in Drafts, submitted by its
// creation id, and on success moved to Sent and no longer a draft; the
// draft's id stays the Email's id in Sent.
const accountId = await client.getPrimaryAccount();
const [boxes] = await client.api.Mailbox.get({ accountId, ids: null });
const role = (r) => boxes.list.find((m) => m.role === r).id;
const [drafts, sent] = [role("drafts"), role("sent")];
const [identities] = await client.api.Identity.get({ accountId });
const [sentNow, meta] = await client.requestMany(
  (t) => {
    const draft = t.Email.set({
      accountId,
      create: {
        draft: {
          mailboxIds: { [drafts]: true },
          keywords: { $draft: true, $seen: true },
          from: [{ email: session.username }],
          to: [{ email: "friend@remote.example" }],
          subject: "made and sent by jmap-jam",
          textBody: [{ partId: "t" }],
          bodyValues: { t: { value: "one request\n" } },
        },
      },
    });
    const send = t.EmailSubmission.set({
      accountId,
      create: { send: { emailId: "#draft", identityId: identities.list[0].id } },
      onSuccessUpdateEmail: {
        "#send": { [`mailboxIds/${drafts}`]: null, [`mailboxIds/${sent}`]: true, "keywords/$draft": null },
      },
    });
    return { draft, send };
  },
  { createdIds: {} },
);
const created = meta.createdIds ?? {};
out.createdIds = created;
// The implicit Email/set answers under the EmailSubmission/set call id.
out.updated = sentNow.send.updated ?? null;
out.notUpdated = sentNow.send.notUpdated ?? null;
if (created.send) {
  const [stored] = await client.api.EmailSubmission.get({ accountId, ids: [created.send] });
  out.submission = stored.list[0] ?? null;
}
if (created.draft) {
  // The draft, by the id it was created with.
  const [email] = await client.api.Email.get({
    accountId, ids: [created.draft], properties: ["mailboxIds", "keywords", "threadId", "blobId"] });
  out.sentEmail = email.list[0] ?? null;
  out.sentNotFound = email.notFound;
  if (out.sentEmail) {
    const [thread] = await client.api.Thread.get({ accountId, ids: [out.sentEmail.threadId] });
    out.sentThread = thread.list[0] ?? null;
  }
}
out.roles = { drafts, sent };

console.log(JSON.stringify(out));
