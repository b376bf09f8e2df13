// Job kinds, job errors and step renderings.
#include "daemon/jobs/job_error.hpp"
#include "daemon/jobs/job_kind.hpp"
#include "daemon/jobs/kind_handler.hpp"
#include "pg/error.hpp"
#include "jobs_fixture.hpp"

#include <gtest/gtest.h>

namespace halvenord::jobs {
namespace {

TEST(JobKindNames, EveryNameRoundTripsAndNumbersFollowTheAlphabet) {
  // Starting empty lets the first kind pass the ordering check below, since any non-empty name
  // sorts after "".
  std::string previous;
  for (auto kind : all_job_kinds()) {
    auto parsed = job_kind_from_str(as_str(kind));
    ASSERT_TRUE(parsed.has_value()) << as_str(kind);
    EXPECT_EQ(*parsed, kind);
    // Strictly less, so a name listed twice fails here as well as one out of order.
    EXPECT_LT(previous, std::string(as_str(kind)));
    previous = std::string(as_str(kind));
  }
  // Numbers count from 0 in name order, so a kind whose name sorts before trash_prune moves both
  // 35 and 36, and these expectations with them.
  EXPECT_EQ(kind_number(JobKind::account_apply_limits), 0u);
  EXPECT_EQ(kind_number(JobKind::trash_prune), 35u);
  EXPECT_EQ(kind_number(JobKind::wordpress_install), 36u);
  EXPECT_EQ(as_str(JobKind::provision_site), "provision_site");
}

TEST(JobKindNames, OtherTextsAreRefusedWithTheTextUnchanged) {
  // Each text is near a kind's name or empty: case, outer spaces and a hyphen for an underscore
  // all count, as nothing is normalised before the lookup.
  for (std::string_view text : {"Provision_site", "provision_site ", "", " deploy_site", "deploy-site"}) {
    auto parsed = job_kind_from_str(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "unknown job kind: " + std::string(text));
  }
}

TEST(JobErrors, DisplayTexts) {
  auto id = ids::parse_uuid("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab").value();
  EXPECT_EQ(JobError::helper("socket gone").to_string(), "helper: socket gone");
  EXPECT_EQ(JobError::db("timeout").to_string(), "db: timeout");
  EXPECT_EQ(JobError::validation("domain", "not a hostname").to_string(), "validation: domain: not a hostname");
  EXPECT_EQ(JobError::internal("x").to_string(), "internal: x");
  EXPECT_EQ(JobError::requeued(id).to_string(),
            "job no longer running (requeued under us): 6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
}

// A statement's failure reads as its context with the database's text in its place; the
// database's text is never read as a format, whatever braces it holds.
TEST(JobErrors, DbFillsTheStatementsContext) {
  // In the last case the message holds {} and {0}. Formatting the filled text a second time would
  // replace or reject them, so they must come out as they went in.
  const struct {
    std::string_view context;
    std::string message;
    std::string_view shown;
  } cases[] = {
      {"select host: {}", "connection refused", "db: select host: connection refused"},
      {"{}", "timeout", "db: timeout"},
      {"insert rows: {}", "syntax error at or near \"{}\" {0}", "db: insert rows: syntax error at or near \"{}\" {0}"},
  };
  for (const auto& c : cases) {
    const auto failed = db(c.context, pg::Error(pg::Error::Kind::server, c.message));
    EXPECT_EQ(failed.error().kind, JobError::Kind::Db) << c.context;
    EXPECT_EQ(failed.error().to_string(), c.shown) << c.context;
  }
}

TEST(StepRendering, VariantNameInPascalCaseAndFieldsInBraces) {
  EXPECT_EQ(describe_step_json(hv::json::parse(R"({"kind":"quota_applied"})").value()), "QuotaApplied");
  // The members go in as path, port, ok and come out sorted by name. The kind becomes the variant
  // name and is not repeated as a field; strings are quoted and escaped, numbers and booleans
  // stand bare.
  EXPECT_EQ(describe_step_json(
                hv::json::parse(R"({"kind":"new_pool_written","path":"/etc/a \"b\"","port":8080,"ok":true})").value()),
            R"(NewPoolWritten { ok: true, path: "/etc/a \"b\"", port: 8080 })");
}

TEST(StepRendering, KindTagKeepsMembersInByteOrder) {
  boost::json::object obj;
  obj["account_id"] = "a";
  obj["removed"] = true;
  // The tag is added last but must be written between account_id and removed.
  insert_kind_tag(obj, "uid_freed");
  EXPECT_EQ(hv::json::to_string(boost::json::value(obj)), R"({"account_id":"a","kind":"uid_freed","removed":true})");
  // Tagging again replaces the value where it stands, leaving one kind member.
  insert_kind_tag(obj, "other");
  EXPECT_EQ(hv::json::to_string(boost::json::value(obj)), R"({"account_id":"a","kind":"other","removed":true})");
}

TEST(TestKindHandler, DecodesPayloadsAndStepsThroughTheCodec) {
  const JobKindHandler& h = jobstest::test_handler;
  auto bad = h.decode_payload(boost::json::value("text"));
  ASSERT_FALSE(bad.has_value());
  // "Payload" is the name given by the type's json Traits, not the C++ name TestPayload.
  EXPECT_EQ(bad.error(), R"(invalid type: string "text", expected struct Payload)");
  // The Traits default every member but name, so an empty object lacks only that one.
  auto missing = h.decode_payload(hv::json::parse("{}").value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `name`");

  // The kind member picks the variant: "did" takes the remaining members as its fields, "noted"
  // has none.
  auto steps = h.decode_steps({hv::json::parse(R"({"kind":"did","index":1,"name":"a","undo_fails":false})").value(),
                               hv::json::parse(R"({"kind":"noted"})").value()});
  ASSERT_TRUE(steps.has_value()) << steps.error();
  EXPECT_EQ((*steps)->size(), 2u);
  EXPECT_EQ(h.describe(**steps, 0), R"(Did { index: 1, name: "a", undo_fails: false })");
  EXPECT_EQ(h.describe(**steps, 1), "Noted");
  // One unknown kind fails the whole list instead of being dropped from it.
  auto unknown = h.decode_steps({hv::json::parse(R"({"kind":"teleported"})").value()});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("unknown variant `teleported`"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace halvenord::jobs
