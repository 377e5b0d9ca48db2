// The object names and the calendar form of inbound scheduling messages.
#include "davd/inbound.hpp"

#include <gtest/gtest.h>

#include <set>

#include "store/keys/keyspace.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::davd::inbound {
namespace {

// Checks the exact output of the inbound helpers, then runs the applier against a store. The
// helpers are plain functions called with literal input: names made from UIDs, the stored form of
// a message, the UID checks and the handling of alarms. The fixture further down fills calendars,
// hands the applier messages whose verdict is already decided, and counts the objects the store
// returns, so that a full read shows up as a number. Its one test depends on its order, since
// later steps use the calendars filled by earlier ones.
TEST(DavInbound, Sanitise) {
  EXPECT_EQ(sanitise("a1b2.x"), "a1b2_x");
  EXPECT_EQ(sanitise(""), "_");
  // Replacement goes by character, not by byte: each two-byte letter gives one underscore, so five
  // bytes become three.
  EXPECT_EQ(sanitise("\xc3\xa9t\xc3\xa9"), "_t_");
  EXPECT_EQ(sanitise("../x y"), "___x_y");
  // The result is capped at 200, so two long inputs with the same first 200 characters come out
  // equal.
  EXPECT_EQ(sanitise(std::string(300, 'a')).size(), 200u);
}

// The indented METHOD:X is a continuation of the dropped line and has to go with it, or it would
// attach itself to BEGIN:VCALENDAR. The bare LF endings come out as CRLF.
TEST(DavInbound, ToCalendarObjectDropsOnlyColonMethodLines) {
  EXPECT_EQ(to_calendar_object("BEGIN:VCALENDAR\nmethod:REQUEST\r\n  METHOD:X\nMETHOD;X-A=1:REQUEST\nEND:VCALENDAR\n"),
            "BEGIN:VCALENDAR\r\nMETHOD;X-A=1:REQUEST\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(to_calendar_object(""), "\r\n");
}

TEST(DavInbound, ObjectUidIs) {
  const std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(object_uid_is(text, "u-1"));
  // UIDs are compared with their case.
  EXPECT_FALSE(object_uid_is(text, "U-1"));
  EXPECT_FALSE(object_uid_is("BEGIN:VCARD\r\nUID:u-1\r\nEND:VCARD\r\n", "u-1"));
}

TEST(DavInbound, MayHoldSeesFoldedUids) {
  EXPECT_TRUE(may_hold("BEGIN:VEVENT\r\nUID:abcdefghijklmnopq\r\n", "abcdefghijklmnopq"));
  // The fold splits the UID after its eighth letter and a parameter precedes the value, so a plain
  // search for the UID in the raw text would miss it.
  EXPECT_TRUE(may_hold("UID;X-P=1:abcdefgh\r\n ijklmnopq\r\n", "abcdefghijklmnopq"));
  EXPECT_TRUE(may_hold("UID:abc\n\tdef\n", "abcdef"));
  // The UID differs in its last letter only, and the fold belongs to SUMMARY. A fold elsewhere in
  // the text must not turn the answer into true.
  EXPECT_FALSE(may_hold("UID:abcdef\r\nSUMMARY:x\r\n y\r\n", "abcdeg"));
  EXPECT_FALSE(may_hold("UID:other\r\n", "abcdef"));
}

TEST(DavInbound, DistinctUidsGetDistinctNames) {
  // These UIDs would collide under sanitise alone: a.b becomes a_b, and the two long ones differ
  // only in character 201, past the cap of 200.
  const std::vector<std::string> uids = {"a.b", "a_b", "a@b", std::string(200, 'a') + "1", std::string(200, 'a') + "2"};
  std::set<std::string> names, filed;
  for (const auto& u : uids) {
    names.insert(invitation_name(u));
    filed.insert(inbox_name("org@x.test", u, ical::itip::Method::Request));
  }
  EXPECT_EQ(names.size(), uids.size());
  EXPECT_EQ(filed.size(), uids.size());
  EXPECT_EQ(invitation_name("a.b").size(), 32u);
  // Two organizers' messages of one UID are filed apart.
  EXPECT_NE(inbox_name("org@x.test", "u", ical::itip::Method::Request),
            inbox_name("eve@y.test", "u", ical::itip::Method::Request));
  EXPECT_TRUE(inbox_name("org@x.test", "u", ical::itip::Method::Cancel).ends_with("-cancel"));
}

// Holds the awkward alarm shapes: a folded line, a component nested in the alarm whose END must
// not be taken for the alarm's own, and a lower-case begin closed by an upper-case END.
constexpr std::string_view kWithAlarms =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:x\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\n"
    "DESCRIPTION:Verify your pass\r\n word\r\nBEGIN:X-INNER\r\nEND:X-INNER\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270101T100000Z\r\nbegin:valarm\r\nACTION:DISPLAY\r\n"
    "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(DavInbound, WithoutAlarms) {
  EXPECT_EQ(without_alarms(kWithAlarms),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

// The held master event has the account's alarm and the organizer's, and the held override has the
// account's again. The expected text contains that alarm once: the organizer's is not brought
// back, and the override's is not moved to the master, as the message has no such override.
TEST(DavInbound, OwnAlarmsComeBackToTheirComponent) {
  const std::string own = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n";
  const std::string organizers = "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n";
  const std::string held = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n" + own + organizers +
                           "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20270102T100000Z\r\n" + own +
                           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string message = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:new\r\n" +
                              organizers + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  // This text has lost its alarms, so the raw message is passed along as well: it alone still
  // tells which held alarms came from the organizer.
  const std::string reflected = without_alarms(to_calendar_object(message));
  EXPECT_EQ(with_own_alarms(reflected, held, message),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:new\r\n" + own + "END:VEVENT\r\nEND:VCALENDAR\r\n");
}


// The applier finds the event a message names by its UID through the
// store's lookup: a message for a UID the account does not hold reads none
// of its objects, however many it keeps; a calendar stored before the
// lookup is read whole once, by the first message that meets it.
class DavInboundStoreTest : public store::testing::StoreTest {
 protected:
  static constexpr const char* T = "t1";
  static constexpr const char* A = "alice@example.com";
  using DavKind = store::dav::DavKind;

  // The method argument is spliced in as it stands, so it must be empty or a whole METHOD line
  // with its CRLF.
  static std::string event(const std::string& uid, const std::string& organizer, const std::string& method = "") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\n" + method +
           "BEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T100000Z\r\nDURATION:PT1H\r\nSUMMARY:s\r\n"
           "ORGANIZER:mailto:" + organizer + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:bob@example.net\r\n"
           "ATTENDEE:mailto:alice@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  void put_obj(const std::string& coll, const std::string& name, const std::string& data) {
    store::testing::ok(run(store_.dav_put_object(T, A, DavKind::Calendar, coll, name, data,
                                                 store::dav::WriteCondition::none())));
  }
  // Fills the view by hand and takes the verdict from the caller, so no sender is checked here.
  // Each call builds a new Applier: what one message leaves for the next can only be in the store.
  Applied apply(const std::string& uid, std::optional<std::string> organizer, ical::itip::Verdict verdict,
                ical::itip::Method method, std::string text = {}) {
    ical::itip::Scheduling view;
    view.uid = uid;
    view.kind = "VEVENT";
    view.organizer = std::move(organizer);
    view.method = method;
    Applier applier(store_, T, A);
    return run(applier.apply(view, std::move(text), method, verdict));
  }
  // The sender is the attendee that event() writes with NEEDS-ACTION, so an applied reply shows as
  // a changed PARTSTAT.
  static ical::itip::Verdict reply() {
    ical::itip::Verdict v;
    v.kind = ical::itip::Verdict::Kind::Reply;
    v.sender = "bob@example.net";
    v.partstat = ical::itip::PartStat::Accepted;
    return v;
  }
  // The objects the store returned while `f` ran.
  template <class F>
  std::uint64_t reads(F f) {
    const std::uint64_t before = store_.dav_objects_read();
    f();
    return store_.dav_objects_read() - before;
  }
};

TEST_F(DavInboundStoreTest, MessagesFindTheirEventByUidWithoutReadingTheOthers) {
  constexpr int kMany = 600;
  ASSERT_TRUE(run(store_.dav_create_collection(T, A, DavKind::Calendar, "personal", "Calendar")));
  ASSERT_TRUE(run(store_.dav_create_collection(T, A, DavKind::Calendar, "work", "Work")));
  // Object names and UIDs differ (e17 holds e-17), so finding an object by its name cannot pass
  // for finding it by its UID.
  for (int i = 0; i < kMany; ++i) put_obj("work", "e" + std::to_string(i), event("e-" + std::to_string(i), A));
  put_obj("personal", "mine.ics", event("mine", A));

  using K = Applied::Kind;
  EXPECT_EQ(reads([&] { EXPECT_EQ(apply("nope", std::nullopt, reply(), ical::itip::Method::Reply).kind, K::NoSuchEvent); }),
            0u);
  // The one event of the UID is read, and the reply applied to it.
  EXPECT_LE(reads([&] {
              auto a = apply("e-17", std::nullopt, reply(), ical::itip::Method::Reply);
              EXPECT_EQ(a.kind, K::AttendeeUpdated);
              EXPECT_EQ(a.collection, "work");
            }),
            2u);
  auto held = store::testing::ok(run(store_.dav_get_object(T, A, DavKind::Calendar, "work", "e17")));
  ASSERT_TRUE(held);
  // The address is part of the searched text, because alice is an attendee too and her line must
  // not satisfy the check.
  EXPECT_NE(held->data.find("PARTSTAT=ACCEPTED:mailto:bob@example.net"), std::string::npos);

  // A verified invitation for a new UID: filed and reflected, nothing else read.
  ical::itip::Verdict from_organizer;
  from_organizer.kind = ical::itip::Verdict::Kind::FromOrganizer;
  from_organizer.verified = true;
  const std::string carol = "carol@example.org";
  EXPECT_LE(reads([&] {
              EXPECT_EQ(apply("new-uid", carol, from_organizer, ical::itip::Method::Request,
                              event("new-uid", carol, "METHOD:REQUEST\r\n"))
                            .kind,
                        K::Filed);
            }),
            2u);
  auto reflected = store::testing::ok(
      run(store_.dav_get_object(T, A, DavKind::Calendar, "personal", invitation_name("new-uid"))));
  ASSERT_TRUE(reflected);
  // The owner rules still hold: carol's message does not touch alice's event.
  EXPECT_EQ(apply("mine", carol, from_organizer, ical::itip::Method::Request, event("mine", carol, "METHOD:REQUEST\r\n"))
                .kind,
            K::Refused);

  // A calendar stored before the lookup (its record and objects alone): the
  // first message reads it whole and files it, later ones read nothing.
  put({{store::Keyspace::dav_collection(T, A, "cal", "old"),
        store::dav::encode_collection_meta("Old", store::dav::default_components(), {})}});
  for (int i = 0; i < kMany; ++i) put_obj("old", "o" + std::to_string(i), event("o-" + std::to_string(i), A));
  EXPECT_GE(reads([&] { apply("nope", std::nullopt, reply(), ical::itip::Method::Reply); }),
            static_cast<std::uint64_t>(kMany));
  // A second unknown UID, so the answer cannot be one remembered for the first.
  EXPECT_EQ(reads([&] { EXPECT_EQ(apply("nope-2", std::nullopt, reply(), ical::itip::Method::Reply).kind, K::NoSuchEvent); }),
            0u);
  EXPECT_EQ(apply("o-5", std::nullopt, reply(), ical::itip::Method::Reply).collection, "old");
}

}  // namespace
}  // namespace mirvak::davd::inbound
