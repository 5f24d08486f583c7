/*
 * Runs the address-book parser over accepted and refused texts and compares each outcome, either
 * ok or the exact error message. A final pass looks at the values themselves.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <cmath>
#include <string>

#include "commands/speakers/fetched_contact.h"

namespace {

namespace ct = commands::contacts;

using json::testing::outcome;

struct ContactCase {
  std::string text;
  std::string want;
};


// An absent emails list falls back to empty, but an explicit null is refused. Unknown keys such as
// note are skipped. A contact may also be an array filled by position: two elements suffice
// because the last two fields have defaults, one is too short, and a fifth is trailing.
TEST(FetchedContacts, AddressBookList) {
  const ContactCase cases[] = {
      {"[]", "ok"},
      {"  [ ]  ", "ok"},
      {R"([{"mac_id":"1","full_name":"A"}])", "ok"},
      {R"([{"full_name":"A"}])", "missing field `mac_id`"},
      {R"([{"mac_id":"1"}])", "missing field `full_name`"},
      {R"([{}])", "missing field `mac_id`"},
      {R"([{"mac_id":"1","full_name":"A","emails":[],"phones":["1","1"],"note":{"x":1}}])", "ok"},
      {R"([["1","A"]])", "ok"},
      {R"([["1"]])", "invalid length 1, expected struct FetchedContact with 4 elements"},
      {R"([["1","A",[],[],5]])", "trailing characters"},
      {R"([{"mac_id":"1","full_name":"A","emails":null}])", "invalid type: null, expected a sequence"},
      {R"([{"mac_id":"1","full_name":"A","emails":[null]}])", "invalid type: null, expected a string"},
      {R"([{"mac_id":"1","full_name":"A"},{"mac_id":2,"full_name":"B"}])", "invalid type: integer `2`, expected a string"},
      {R"({"error":"denied"})", "invalid type: map, expected a sequence"},
      {"[]\n[]", "trailing characters"},
      {"[5]", "invalid type: integer `5`, expected struct FetchedContact"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ct::read_fetched_contacts(c.text)), c.want) << c.text;
  // Mixes both forms in one list, with the object's keys out of order.
  auto two = ct::read_fetched_contacts(R"([["1","A"],{"full_name":"B","mac_id":"2","emails":["b@x"]}])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at(0), (ct::FetchedContact{"1", "A", {}, {}}));
  EXPECT_EQ(two->at(1).emails, std::vector<std::string>{"b@x"});
}

}  // namespace
