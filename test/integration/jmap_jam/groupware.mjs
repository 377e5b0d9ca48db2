// Drives mirvakd's JMAP calendar and contact methods with the jmap-jam
// client and prints what it saw as one JSON object; the Python test judges
// it. jmap-jam has no calendar or contact types of its own: its generic
// method proxy sends the calls, and its result references chain them.
//   node groupware.mjs <session url> <bearer token> <account id>
import { JamClient } from "jmap-jam";

const [sessionUrl, bearerToken, accountId] = process.argv.slice(2);
const out = {};
const client = new JamClient({ sessionUrl, bearerToken });
const session = await client.session;
out.capabilities = Object.keys(session.capabilities).sort();
out.calendars = session.accounts[accountId].accountCapabilities["urn:ietf:params:jmap:calendars"];

// Create, then read back what changed since the state before the create,
// each call fed by the one before it.
const [chain] = await client.requestMany((t) => {
  const set = t.Calendar.set({ accountId, create: { team: { name: "Jam Team" } } });
  const changes = t.Calendar.changes({ accountId, sinceState: set.$ref("/oldState") });
  const get = t.Calendar.get({ accountId, ids: changes.$ref("/created") });
  return { set, changes, get };
});
out.chain = chain;

for (const [name, call] of [
  ["badSort", () => client.api.CalendarEvent.query({ accountId, sort: [{ property: "uid" }] })],
  ["write", () => client.api.ContactCard.set({ accountId, create: {} })],
]) {
  try {
    await call();
    out[name] = "no error";
  } catch (e) {
    out[name] = e;
  }
}
const [cards] = await client.api.ContactCard.query({ accountId, filter: { text: "nobody" } });
out.cards = cards;
console.log(JSON.stringify(out));
