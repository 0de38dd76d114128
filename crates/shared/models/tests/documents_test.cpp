/*
 * Checks that the drive records, the document events and their fixed words keep their exact JSON
 * form. Bodies are put together as text from a few constants and small helpers, read with
 * vj::from_str and inspected member by member; for bodies that must be refused, error_of has to
 * give a non-empty text. Records that are written are compared with the exact text or with its
 * start and end, so the order of members counts. Unknown members are skipped throughout the
 * accepted bodies, while missing, duplicate or misspelled ones are refused.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <veltranquist_models/documents/drive.hpp>
#include <veltranquist_models/documents/events.hpp>

#include "read_error.hpp"

namespace vj = veltranquist_json;
namespace docs = veltranquist_models::documents;
namespace drive = veltranquist_models::documents::drive;
namespace events = veltranquist_models::documents::events;

namespace {

// The identifiers all differ, so a value read into the wrong member doesn't go unnoticed.
const std::string kDoc = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kRev = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kRev2 = "550e8400-e29b-41d4-a716-446655440000";
const std::string kProp = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// 64 lowercase hex digits, the length of a SHA-256 digest. The parentheses matter: with braces
// this would be a string of two characters.
const std::string kHash(64, 'a');

// Adds the quotes and escapes nothing, so the text must not contain quotes, backslashes or control
// characters.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// An object from members given as key and JSON text, in order.
std::string object(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // A length above 1 means that a member already follows the opening brace, so the first one
    // gets no comma.
    if (out.size() > 1) out += ",";
    out += q(k) + ":" + v;
  }
  return out + "}";
}

// Both parameters are JSON text with their quotes included, so a case can replace one value and
// keep the rest valid. updated_at has an offset of one hour on purpose, and "extra" is a member
// the reader must skip.
std::string entry(const std::string& format = q("markdown"), const std::string& hash = q(kHash)) {
  return object({{"document_id", q(kDoc)},
                 {"path", q("notes/plan.md")},
                 {"format", format},
                 {"head_revision_id", q(kRev)},
                 {"content_sha256", hash},
                 {"size_bytes", "12"},
                 {"updated_at", q("2026-01-15T11:15:30+01:00")},
                 {"extra", "[1,2]"}});
}

std::string manifest(const std::string& entries) {
  return object({{"generated_at", q("2026-01-15T10:15:30Z")}, {"cursor", q("c1")}, {"entries", entries}});
}

}  // namespace

TEST(DriveRecords, ManifestReadsEveryEntryOrNone) {
  auto empty = vj::from_str<drive::DriveManifest>(manifest("[]"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->entries.empty());

  auto one = vj::from_str<drive::DriveManifest>(manifest("[" + entry() + "]"));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_EQ(one->entries[0].format, docs::drive::DocumentFormat::Markdown);
  // The time is written back in UTC: 11:15:30 at +01:00 becomes 10:15:30Z.
  EXPECT_EQ(vj::to_string(one->entries[0].updated_at), q("2026-01-15T10:15:30Z"));
  EXPECT_EQ(one->entries[0].size_bytes, 12u);

  struct Case {
    std::string body;
    std::string starts;
  };
  // In the first case a valid entry precedes the bad one and the whole manifest is still refused.
  // An empty second member means that any error text will do.
  const Case refused[] = {
      {manifest("[" + entry() + "," + entry(q("md")) + "]"), "unknown variant `md`, expected one of `docx`"},
      {manifest("[" + entry(q("Markdown")) + "]"), "unknown variant `Markdown`"},
      {manifest("[" + entry(q("markdown"), q(std::string(64, 'A'))) + "]"), "ContentHash: must be lowercase hex"},
      {R"({"generated_at":"2026-01-15T10:15:30Z","cursor":"c","cursor":"d","entries":[]})", "duplicate field `cursor`"},
      {R"({"generated_at":"2026-01-15T10:15:30Z","entries":[]})", "missing field `cursor`"},
      {R"({"generated_at":"yesterday","cursor":"c","entries":[]})", ""},
      {"[]", ""},
      {"not json", ""},
  };
  for (const auto& c : refused) {
    auto err = error_of<drive::DriveManifest>(c.body);
    // Needed besides the prefix check: every string starts with "", so without this line a body
    // that reads would pass the cases that name no text.
    EXPECT_FALSE(err.empty()) << c.body;
    EXPECT_TRUE(err.starts_with(c.starts)) << err;
  }
  for (const char* size : {"-1", "1.5"}) {
    auto body = manifest("[" + entry() + "]");
    // 15 is the length of "size_bytes":12 with its quotes. If entry() stops writing exactly that,
    // find returns npos and replace throws, so the case can't pass on an unchanged body.
    body.replace(body.find("\"size_bytes\":12"), 15, std::string("\"size_bytes\":") + size);
    EXPECT_FALSE(error_of<drive::DriveManifest>(body).empty()) << size;
  }
}

TEST(DriveRecords, ChangeKinds) {
  // kind is a complete JSON value. extra goes in before the "kind" member and must bring its own
  // leading comma.
  auto change = [](const std::string& kind, const std::string& extra = "") {
    return R"({"changes":[{"cursor":"c2","document_id":")" + kDoc + R"(","path":"b.md")" + extra + R"(,"kind":)" +
           kind + R"(}],"next_cursor":"c3"})";
  };
  struct Case {
    std::string kind;
    drive::DriveChangeKind want;
  };
  // The "type" member chooses the alternative wherever it stands, so "from" may come before it.
  // Members the alternative doesn't use are skipped, even "from" on a deletion.
  const Case read[] = {
      {R"({"type":"created"})", drive::Created{}},
      {R"({"type":"updated","note":1})", drive::Updated{}},
      {R"({"type":"renamed","from":"a.md"})", drive::Renamed{"a.md"}},
      {R"({"from":"a.md","type":"renamed"})", drive::Renamed{"a.md"}},
      {R"({"type":"deleted","from":"a.md"})", drive::Deleted{}},
  };
  for (const auto& c : read) {
    auto r = vj::from_str<drive::DriveChanges>(change(c.kind));
    ASSERT_TRUE(r) << c.kind << ": " << r.error().message();
    ASSERT_EQ(r->changes.size(), 1u);
    EXPECT_EQ(r->changes[0].kind, c.want) << c.kind;
    EXPECT_FALSE(r->changes[0].revision_id);
    EXPECT_EQ(r->next_cursor, "c3");
  }
  // Revision and digest are optional; null means none.
  auto nulls = vj::from_str<drive::DriveChanges>(
      change(R"({"type":"updated"})", R"(,"revision_id":null,"content_sha256":null)"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->changes[0].content_sha256);

  // In order: a rename without its "from", a capitalised type, no type at all, a bare string
  // instead of an object, and a type given twice.
  const std::string refused[] = {R"({"type":"renamed"})", R"({"type":"Created"})", R"({"from":"a"})", R"("created")",
                                 R"({"type":"created","type":"deleted"})"};
  for (const auto& kind : refused) EXPECT_FALSE(error_of<drive::DriveChanges>(change(kind)).empty()) << kind;
}

TEST(DriveRecords, CommitMetaWritesOnlyWhatIsKnown) {
  // try_new gives a result that has to be dereferenced, which is fine here because the constants
  // are well formed. document_id, base_revision and message are left empty at first.
  drive::DriveCommitMeta meta{.path = "notes/plan.md",
                              .content_sha256 = *drive::ContentHash::try_new(kHash),
                              .size_bytes = 5,
                              .device_id = *drive::DriveDeviceId::try_new(std::string_view("dev-1"))};
  // Empty optionals are left out of the text, not written as null.
  EXPECT_EQ(vj::to_string(meta),
            R"({"path":"notes/plan.md","content_sha256":")" + kHash + R"(","size_bytes":5,"device_id":"dev-1"})");
  meta.base_revision = *drive::DocumentRevisionId::try_new(kRev);
  // The new member appears between "path" and "content_sha256": the order is fixed by the record
  // and not by the order of assignment.
  EXPECT_EQ(vj::to_string(meta), R"({"path":"notes/plan.md","base_revision":")" + kRev + R"(","content_sha256":")" +
                                     kHash + R"(","size_bytes":5,"device_id":"dev-1"})");
  meta.document_id = *drive::DocumentId::try_new(kDoc);
  meta.message = "m";
  EXPECT_TRUE(vj::to_string(meta).starts_with(R"({"document_id":")" + kDoc + R"(","path":)"));
  EXPECT_TRUE(vj::to_string(meta).ends_with(R"("device_id":"dev-1","message":"m"})"));
}

TEST(DriveRecords, CommitResponses) {
  auto committed =
      vj::from_str<drive::DriveCommitResponse>(R"({"revision_id":")" + kRev + R"(","status":"committed"})");
  ASSERT_TRUE(committed) << committed.error().message();
  // std::get throws if another alternative was read, so this also checks that "status" picked the
  // right one, although it came last in the body.
  EXPECT_EQ(std::get<drive::Committed>(*committed).revision_id.as_str(), kRev);

  auto merged = vj::from_str<drive::DriveCommitResponse>(R"({"status":"merged","revision_id":")" + kRev +
                                                         R"(","content_sha256":")" + kHash + R"(","x":null})");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(std::get<drive::Merged>(*merged).content_sha256.as_str(), kHash);

  auto conflict = vj::from_str<drive::DriveCommitResponse>(R"({"status":"conflict","head_revision_id":")" + kRev2 +
                                                           R"(","head_content_sha256":")" + kHash + R"("})");
  ASSERT_TRUE(conflict) << conflict.error().message();
  // The body names only the head revision and digest; the base revision is optional in a conflict.
  EXPECT_FALSE(std::get<drive::Conflict>(*conflict).base_revision_id);
  EXPECT_EQ(drive::status_name(*conflict), "conflict");

  // The three bodies have a capitalised status, no status, and a merge without its content digest.
  for (const std::string& body :
       {R"({"status":"Committed","revision_id":")" + kRev + "\"}", R"({"revision_id":")" + kRev + "\"}",
        std::string(R"({"status":"merged","revision_id":")") + kRev + "\"}"})
    EXPECT_FALSE(error_of<drive::DriveCommitResponse>(body).empty()) << body;
}

TEST(DriveRecords, PresenceBeaconAndProposals) {
  drive::PresenceBeacon beacon{.document_id = *drive::DocumentId::try_new(kDoc),
                               .state = drive::PresenceState::Editing,
                               .source_kind = drive::PresenceSource::Bridge,
                               .source_ref = "dev-1"};
  EXPECT_EQ(vj::to_string(beacon),
            R"({"document_id":")" + kDoc + R"(","state":"editing","source_kind":"bridge","source_ref":"dev-1"})");
  // The nested braces hold one pair whose first part is a string, which Boost.JSON turns into an
  // object, {"line":3}, not an array.
  beacon.cursor = boost::json::value{{"line", 3}};
  EXPECT_TRUE(vj::to_string(beacon).ends_with(R"("source_ref":"dev-1","cursor":{"line":3}})"));

  // The head stops before "created_at", so tail either supplies it, with its own leading comma, or
  // leaves it out to provoke the error. The null message must read as none.
  auto proposal = [](const std::string& tail) {
    return R"({"proposals":[{"proposal_id":")" + kProp + R"(","document_id":")" + kDoc +
           R"(","proposer_id":"u-1","actor_kind":"agent","message":null)" + tail + "}]}";
  };
  auto read = vj::from_str<drive::DriveProposals>(proposal(R"(,"created_at":"2026-01-15T10:15:30.5Z")"));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->proposals.size(), 1u);
  EXPECT_EQ(read->proposals[0].actor_kind, docs::ActorKind::Agent);
  EXPECT_FALSE(read->proposals[0].message);
  // The expected text is 26 characters long, so the cut drops whatever follows it, such as a
  // position.
  EXPECT_EQ(error_of<drive::DriveProposals>(proposal("")).substr(0, 26), "missing field `created_at`");
  // This body does have "created_at", so the refusal has another cause than the one above. It
  // differs from the accepted body in the proposer "unset", the "user" actor and the absent
  // message.
  EXPECT_FALSE(error_of<drive::DriveProposals>(
                   R"({"proposals":[{"proposal_id":")" + kProp + R"(","document_id":")" + kDoc +
                   R"(","proposer_id":"unset","actor_kind":"user","created_at":"2026-01-15T10:15:30Z"}]})")
                   .empty());
}

TEST(DocumentEvents, ReadWithTheirOptionalMembers) {
  auto revision = vj::from_str<events::DocumentRevisionCreatedEvent>(
      R"({"document_id":")" + kDoc + R"(","revision_id":")" + kRev + R"(","content_sha256":")" + kHash +
      R"(","author_id":"u-1","actor_kind":"bridge","origin_kind":"bridge_device","unknown":{"a":1}})");
  ASSERT_TRUE(revision) << revision.error().message();
  EXPECT_FALSE(revision->parent_revision_id);
  EXPECT_EQ(revision->origin_kind, docs::RevisionOriginKind::BridgeDevice);

  auto presence = [](const std::string& tail) {
    return R"({"document_id":")" + kDoc + R"(","user_id":"u-2","state":"editing","source_kind":"web")" + tail + "}";
  };
  // Absent and null both mean no cursor. Any other JSON value tried counts as one, even a bare
  // number or string, since the event puts no shape on it.
  const std::map<std::string, bool> cursors = {{"", false},
                                               {R"(,"cursor":null)", false},
                                               {R"(,"cursor":{"line":1})", true},
                                               {R"(,"cursor":7)", true},
                                               {R"(,"cursor":"x")", true}};
  for (const auto& [tail, has_cursor] : cursors) {
    auto p = vj::from_str<events::DocumentPresenceEvent>(presence(R"(,"source_ref":"tab")" + tail));
    ASSERT_TRUE(p) << tail << ": " << p.error().message();
    EXPECT_EQ(p->cursor.has_value(), has_cursor) << tail;
  }
  // The only difference from the first accepted case is the missing "source_ref", so that member
  // is required.
  EXPECT_FALSE(error_of<events::DocumentPresenceEvent>(presence("")).empty());

  auto shared = [](const std::string& level) {
    return R"({"document_id":")" + kDoc + R"(","subject_kind":"user","subject_value":"u-3","level":)" + q(level) +
           R"(,"by":"u-4"})";
  };
  auto edit = vj::from_str<events::DocumentSharedEvent>(shared("edit"));
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ(docs::access::display(edit->level), "edit");
  EXPECT_TRUE(error_of<events::DocumentSharedEvent>(shared("Edit")).starts_with("unknown variant `Edit`"));

  // The object is left open, so each use adds what it needs and the closing brace.
  const std::string proposal_head = R"({"document_id":")" + kDoc + R"(","proposal_id":")" + kProp +
                                    R"(","status":"open","proposer_id":"u-5","base_revision_id":")" + kRev + "\"";
  auto opened =
      vj::from_str<events::DocumentProposalEvent>(proposal_head + R"(,"proposed_revision_id":")" + kRev2 + "\"}");
  ASSERT_TRUE(opened) << opened.error().message();
  // Fails if even one of the three optional members is set.
  EXPECT_FALSE(opened->reviewer_id || opened->landed_revision_id || opened->message);
  EXPECT_TRUE(
      error_of<events::DocumentProposalEvent>(proposal_head + "}").starts_with("missing field `proposed_revision_id`"));
}

TEST(DocumentVocabularies, ExactWords) {
  EXPECT_EQ(vj::to_string(docs::ProposalStatus::Superseded), q("superseded"));
  EXPECT_TRUE(error_of<docs::ActorKind>(q("User")).starts_with(
      "unknown variant `User`, expected one of `user`, `agent`, `bridge`, `import`, `system`"));
  EXPECT_TRUE(error_of<docs::drive::DocumentFormat>(q("md")).starts_with("unknown variant `md`"));
  // wire_name gives the bare word, whereas to_string on a value from a vocabulary gives JSON text
  // with quotes.
  EXPECT_EQ(veltranquist_provider_contracts::documents::format::wire_name(docs::drive::DocumentFormat::Markdown),
            "markdown");
  // A number is refused for its type, before any comparison with the known words.
  EXPECT_TRUE(error_of<docs::AccessLevel>("1").starts_with("invalid type: integer `1`"));
}
