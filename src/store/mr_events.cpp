// Merge-request timeline events.
#include "store/mr_events.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "store/core.h"

namespace wendrix::store {

namespace {

// Keeps a merge request's events as rows and reads them back, with the kind stored as a word and
// not as the enum's number. This one table serves both directions: AddMREvent stores the word
// MREventKindText finds, and ListMREvents passes the stored word through ParseMREventKind.
// Reordering the enum therefore leaves old rows readable, while changing a word here makes rows
// stored under the old one drop out of the listing.
constexpr std::array<std::pair<MREventKind, std::string_view>, 7> kEventKinds = {{
    {MREventKind::kPushed, "pushed"},
    {MREventKind::kMerged, "merged"},
    {MREventKind::kForced, "forced"},
    {MREventKind::kClosed, "closed"},
    {MREventKind::kReopened, "reopened"},
    {MREventKind::kRetitled, "retitled"},
    {MREventKind::kRelabeled, "relabeled"},
}};

}  // namespace

std::string_view MREventKindText(MREventKind k) {
  for (const auto& [kind, text] : kEventKinds) {
    if (kind == k) return text;
  }
  return "";
}

// The match is exact, case included: "merged" gives kMerged, "Merged" gives nothing.
std::optional<MREventKind> ParseMREventKind(std::string_view text) {
  for (const auto& [kind, t] : kEventKinds) {
    if (t == text) return kind;
  }
  return std::nullopt;
}

Status AddMREvent(Store& st, const base::Context& ctx, std::int64_t repo_id, std::int64_t mr_id,
                  std::int64_t actor_id, MREventKind kind, std::string_view body) {
  TRY(st.Exec(ctx,
              "INSERT INTO mr_events (repo_id, mr_id, actor_id, kind, body, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {repo_id, mr_id, actor_id, MREventKindText(kind),
               base::CutRunes(body, kMREventBodyMax), now()}));
  return {};
}

Result<std::vector<MREvent>> ListMREvents(Store& st, const base::Context& ctx, std::int64_t mr_id) {
  std::vector<MREvent> out;
  // The left join keeps an event whose actor is 0 or has no user row, where an inner join would
  // lose it. Ordering by id also settles events with the same created_at.
  TRY(st.Each(ctx,
              "SELECT e.id, e.actor_id, COALESCE(u.username, ''), e.kind, e.body, e.created_at "
              "FROM mr_events e LEFT JOIN users u ON u.id = e.actor_id AND e.actor_id != 0 "
              "WHERE e.mr_id = ? ORDER BY e.id",
              {mr_id}, [&](const Row& r) -> Status {
                // Stored kinds were written by some version of this program; one that a later
                // version added cannot be shown here and is skipped, not misread.
                auto kind = ParseMREventKind(base::TrimUnicodeSpace(r.Text(3)));
                if (!kind) return {};
                MREvent e;
                e.ID = r.Int(0);
                e.ActorID = r.Int(1);
                e.Actor = r.Text(2);
                e.Kind = *kind;
                e.Body = r.Text(4);
                e.CreatedAt = r.Time(5);
                out.push_back(std::move(e));
                return {};
              }));
  return out;
}

}  // namespace wendrix::store
