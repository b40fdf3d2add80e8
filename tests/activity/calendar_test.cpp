// The activity calendar's layout: days of the Amsterdam zone, week and month boundaries,
// levels, hover texts and the total.
#include <gtest/gtest.h>

#include <string>

#include "activity/activity.h"
#include "base/time.h"

namespace wendrix::activity {
namespace {

base::Time at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time{};
}

int offDays(const Week& w) {
  int n = 0;
  for (const Day& d : w.Days) n += d.Off ? 1 : 0;
  return n;
}

TEST(Calendar, LevelsByCount) {
  struct Case {
    std::int64_t count;
    int level;
  };
  const Case kCases[] = {{-3, 0}, {0, 0},  {1, 1},  {9, 1},  {10, 2},
                         {19, 2}, {20, 3}, {29, 3}, {30, 4}, {500, 4}};
  for (const Case& c : kCases) EXPECT_EQ(levelOf(c.count), c.level) << c.count;
}

TEST(Calendar, DayOfAMomentIsTheAmsterdamDay) {
  struct Case {
    std::string_view name, at, day;
  };
  const Case kCases[] = {
      {"summer evening after 22:00 UTC is the next day", "2026-07-14T23:30:00Z", "2026-07-15"},
      {"summer evening before 22:00 UTC stays", "2026-07-14T21:59:59Z", "2026-07-14"},
      {"winter 23:30 UTC is the next day", "2026-01-14T23:30:00Z", "2026-01-15"},
      {"winter 22:30 UTC stays", "2026-01-14T22:30:00Z", "2026-01-14"},
      {"year change", "2025-12-31T23:00:00Z", "2026-01-01"},
  };
  for (const Case& c : kCases) EXPECT_EQ(DayText(at(c.at)), c.day) << c.name;
}

TEST(Calendar, MidnightIsTheStartOfTheLocalDay) {
  EXPECT_EQ(midnight(at("2026-07-14T23:30:00Z")), at("2026-07-14T22:00:00Z"));
  EXPECT_EQ(midnight(at("2026-01-14T12:00:00Z")), at("2026-01-13T23:00:00Z"));
  // The day clocks go forward has 23 hours; its midnight is still before the change.
  EXPECT_EQ(midnight(at("2026-03-29T20:00:00Z")), at("2026-03-28T23:00:00Z"));
}

TEST(Calendar, FirstInsideFindsTheFirstDayWithinTheBounds) {
  base::Time week = midnight(at("2025-09-07T12:00:00Z"));  // A Sunday.
  base::Time first = midnight(at("2025-09-11T12:00:00Z"));
  base::Time last = midnight(at("2026-09-11T12:00:00Z"));
  EXPECT_EQ(firstInside(week, first, last), first);
  EXPECT_EQ(firstInside(midnight(at("2025-08-31T12:00:00Z")), first, last), base::Time{});
}

// Today a Wednesday (also when it is still Tuesday in UTC), twelve months ago a Tuesday.
TEST(Calendar, WeeksOfAWednesday) {
  Calendar cal = Build(at("2026-07-14T23:30:00Z"), nullptr, "en");
  ASSERT_FALSE(cal.Weeks.empty());
  const Week& first = cal.Weeks.front();
  ASSERT_EQ(first.Days.size(), 7u);
  EXPECT_EQ(offDays(first), 2);  // Sunday and Monday before 15 July 2025.
  EXPECT_EQ(first.Label, "Jul");
  const Week& last = cal.Weeks.back();
  EXPECT_EQ(last.Days.size(), 4u);  // Sunday to Wednesday.
  EXPECT_EQ(offDays(last), 0);
  for (std::size_t i = 1; i + 1 < cal.Weeks.size(); ++i) {
    EXPECT_EQ(cal.Weeks[i].Days.size(), 7u) << i;
    EXPECT_EQ(offDays(cal.Weeks[i]), 0) << i;
  }
  EXPECT_EQ(cal.Total, 0);
  EXPECT_EQ(cal.TotalText, "No contributions in the last 12 months");
}

// Twelve months before 11 September 2026 is Thursday 11 September 2025.
TEST(Calendar, FirstWeekFromAThursdayAndMonthLabels) {
  Calendar cal = Build(at("2026-09-11T10:00:00Z"), nullptr, "en");
  ASSERT_GE(cal.Weeks.size(), 6u);
  const Week& first = cal.Weeks.front();
  EXPECT_EQ(offDays(first), 4);
  EXPECT_EQ(first.Days.size() - offDays(first), 3u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(first.Days[i].Off);
    EXPECT_TRUE(first.Days[i].Tip.empty());
  }
  EXPECT_EQ(first.Label, "Sep");      // No 1st in it: the month of its first counted day.
  EXPECT_EQ(cal.Weeks[1].Label, "");  // 14 to 20 September.
  EXPECT_EQ(cal.Weeks[2].Label, "");
  EXPECT_EQ(cal.Weeks[3].Label, "Oct");  // 28 September to 4 October.
  int labelled = 0;
  for (const Week& w : cal.Weeks) labelled += w.Label.empty() ? 0 : 1;
  EXPECT_EQ(labelled, 13);  // The first week and one per 1st of October to September.
  EXPECT_EQ(cal.Weeks.back().Days.size(), 6u);  // Sunday to Friday.
}

TEST(Calendar, CountsLevelsTipsAndTotal) {
  DayCounts counts{
      {"2026-07-15", 1},   // Today.
      {"2026-07-14", 12},  // Yesterday.
      {"2025-07-15", 30},  // The first day.
      {"2026-07-16", 5},   // After today: not shown, not counted.
      {"2025-07-14", 7},   // Before the first day: not counted.
  };
  Calendar cal = Build(at("2026-07-15T08:00:00Z"), &counts, "en");
  EXPECT_EQ(cal.Total, 43);
  EXPECT_EQ(cal.TotalText, "43 contributions in the last 12 months");
  const Week& last = cal.Weeks.back();
  ASSERT_EQ(last.Days.size(), 4u);
  EXPECT_EQ(last.Days[3].Level, 1);
  EXPECT_EQ(last.Days[3].Tip, "1 contribution on 15 July 2026");
  EXPECT_EQ(last.Days[2].Level, 2);
  EXPECT_EQ(last.Days[2].Tip, "12 contributions on 14 July 2026");
  EXPECT_EQ(last.Days[1].Level, 0);
  EXPECT_EQ(last.Days[1].Tip, "No contributions on 13 July 2026");
  const Week& first = cal.Weeks.front();
  EXPECT_TRUE(first.Days[1].Off);
  EXPECT_EQ(first.Days[2].Level, 4);
}

TEST(Calendar, MissingDayRollsOverAndTextsFollowTheLanguage) {
  // 29 February 2028 twelve months back is 29 February 2027, which rolls over to 1 March.
  Calendar cal = Build(at("2028-02-29T12:00:00Z"), nullptr, "de");
  const Week& first = cal.Weeks.front();
  int counted = 0;
  for (const Day& d : first.Days) counted += d.Off ? 0 : 1;
  // 1 March 2027 is a Monday: one Off day, six counted.
  EXPECT_EQ(offDays(first), 1);
  EXPECT_EQ(counted, 6);
  EXPECT_EQ(first.Label, "Mär");
  EXPECT_NE(first.Days[1].Tip.find("2027"), std::string::npos);
}

}  // namespace
}  // namespace wendrix::activity
