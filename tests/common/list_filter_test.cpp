/*
 * Tests three things: how list rows are grouped under their parent, how a perch path is recognised
 * as nested, and how the all and offline flags select a ListMode. Rows are built from paths alone.
 * A flat perch lives at /h/zelkery/<id> and a nested one at /h/zelkery/<parent>/nested/<id>. shape
 * prints the result of group_by_parent compactly, so each case compares against one string.
 */
#include "common/list_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::ListMode;
using common::ListRow;

ListRow row_at(const std::string& id, const std::string& path) {
  ListRow row;
  row.id = id;
  row.path = path;
  return row;
}
ListRow flat(const std::string& id) { return row_at(id, "/h/zelkery/" + id); }
ListRow nested(const std::string& parent, const std::string& id) {
  return row_at(id, "/h/zelkery/" + parent + "/nested/" + id);
}

// The grouping written out as "parent[child,child]" per group and the orphan ids after a "|".
std::string shape(const common::GroupedPerches& g) {
  std::string out;
  for (const auto& group : g.groups) {
    out += group.row.id + "[";
    for (size_t i = 0; i < group.children.size(); ++i) out += (i ? "," : "") + group.children[i].id;
    out += "]";
  }
  out += "|";
  for (const auto& row : g.orphans) out += row.id + ";";
  return out;
}

TEST(ListFilter, Grouping) {
  struct Case {
    const char* name;
    std::vector<ListRow> rows;
    const char* want;
  };
  // Children join the flat row whose id matches the parent folder in their path, in row order,
  // whether they come before or after it. A nested row whose parent has no flat row becomes an
  // orphan. A flat id that merely looks like a child's does not adopt it.
  for (const auto& c : std::vector<Case>{
           {"empty", {}, "|"},
           {"one agent", {flat("alpha"), nested("alpha", "alpha-psyche"), nested("alpha", "alpha-w1")},
            "alpha[alpha-psyche,alpha-w1]|"},
           {"two agents",
            {flat("alpha"), nested("alpha", "alpha-psyche"), nested("alpha", "alpha-w1"), nested("alpha", "alpha-w2"),
             flat("beta"), nested("beta", "beta-psyche")},
            "alpha[alpha-psyche,alpha-w1,alpha-w2]beta[beta-psyche]|"},
           {"orphan", {flat("alpha"), nested("ghost", "ghost-psyche")}, "alpha[]|ghost-psyche;"},
           {"child before parent", {nested("alpha", "alpha-w1"), flat("alpha")}, "alpha[alpha-w1]|"},
           {"flat lookalike is not a parent", {flat("alpha-w1"), nested("alpha", "alpha-w2")}, "alpha-w1[]|alpha-w2;"},
       }) {
    EXPECT_EQ(shape(common::group_by_parent(c.rows)), c.want) << c.name;
  }
}

// With two flat rows sharing an id, both still appear as groups, and the children go to the later
// one.
TEST(ListFilter, DuplicateFlatIdsGiveTheChildrenToTheLaterOne) {
  ListRow first = flat("alpha");
  first.tag = "FIRST";
  ListRow second = row_at("alpha", "/elsewhere/alpha");
  second.tag = "SECOND";
  auto g = common::group_by_parent({first, nested("alpha", "alpha-w1"), second});
  ASSERT_EQ(g.groups.size(), 2u);
  EXPECT_TRUE(g.groups[0].children.empty());
  ASSERT_EQ(g.groups[1].children.size(), 1u);
  EXPECT_EQ(g.groups[1].row.tag, "SECOND");
}

TEST(ListFilter, RowsKeepTheirDisplayFields) {
  ListRow child = nested("alpha", "alpha-w1");
  child.tag = "WORKING";
  child.record = "{}";
  child.pending = 3;
  child.online = true;
  // Grouping carries whole rows, so tag, record, pending and online survive on the child.
  auto g = common::group_by_parent({flat("alpha"), child});
  ASSERT_EQ(g.groups.at(0).children.size(), 1u);
  const ListRow& got = g.groups[0].children[0];
  EXPECT_EQ(got.tag, "WORKING");
  EXPECT_EQ(got.record, "{}");
  EXPECT_EQ(got.pending, 3);
  EXPECT_TRUE(got.online);
}

TEST(ListFilter, IsNestedPerch) {
  // "nested" must be the immediate parent folder, and the match is case-sensitive.
  EXPECT_TRUE(common::is_nested_perch("zelkery/alpha/nested/alpha-psyche"));
  EXPECT_FALSE(common::is_nested_perch("zelkery/alpha"));
  EXPECT_FALSE(common::is_nested_perch("zelkery/alpha/other/x"));
  EXPECT_FALSE(common::is_nested_perch("zelkery/alpha/Nested/x"));
  EXPECT_FALSE(common::is_nested_perch("nested"));
  // Whatever the spelling of the path, the answer is that of its parent folder's name.
  for (const char* text : {"/nested/x", "nested/x", "x", "/x", "/", "", "a/nested/x/", "a/nested//x", "a//nested/x",
                           "a/nested/", "./nested/x", "a/xnested/x", "a/nestedx/y", "nested/", "/a/b/nested/c-w1"}) {
    const std::filesystem::path path(text);
    // The expected value is computed with std::filesystem itself, so empty, root, trailing-slash
    // and doubled-slash paths follow its parent_path rules.
    EXPECT_EQ(common::is_nested_perch(path), path.has_parent_path() && path.parent_path().filename() == "nested")
        << text;
  }
}

TEST(ListFilter, Modes) {
  struct Case {
    bool all, offline;
    ListMode mode;
    bool shows_online, shows_offline;
  };
  // all wins when both flags are set; with neither flag, only online agents show.
  for (const auto& c : std::vector<Case>{
           {false, false, ListMode::Online, true, false},
           {true, false, ListMode::All, true, true},
           {false, true, ListMode::Offline, false, true},
           {true, true, ListMode::All, true, true},
       }) {
    ListMode mode = common::list_mode_from_flags(c.all, c.offline);
    EXPECT_EQ(mode, c.mode) << c.all << c.offline;
    EXPECT_EQ(common::shows(mode, true), c.shows_online) << c.all << c.offline;
    EXPECT_EQ(common::shows(mode, false), c.shows_offline) << c.all << c.offline;
  }
}

}  // namespace
