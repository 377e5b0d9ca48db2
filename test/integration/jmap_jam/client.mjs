// Drives mirvakd's JMAP API with the jmap-jam client and prints what it saw
// as one JSON object; the Python test judges it.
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

console.log(JSON.stringify(out));
