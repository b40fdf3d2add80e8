// The layout of the commit graph: lanes, colours, branch attribution, labels and edges.
#include "gitgraph/graph.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/utf8.h"

namespace wendrix::gitgraph {

namespace {

constexpr std::string_view kBlue = "var(--blue)";
constexpr std::string_view kMuted = "var(--muted)";
constexpr std::string_view kHue0 = "var(--graph-0)";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// One slot of the working lane list; an empty sha is a free slot.
struct laneState {
  std::string sha;
  std::string color;
  std::string branch;
};

std::string_view stripRefPrefix(std::string_view name) {
  if (name.starts_with("refs/heads/")) name.remove_prefix(11);
  if (name.starts_with("refs/tags/")) name.remove_prefix(10);
  return name;
}

// The working state of one Layout call.
class Layouter {
 public:
  Layouter(std::vector<Commit>& commits, const std::vector<Ref>& refs, const std::string& def)
      : commits_(commits), refs_(refs), def_(def) {}

  Graph Run();

 private:
  const std::vector<Label>& labelsOf(const std::string& id) const {
    // Shared and static, so the returned reference stays valid for an id without labels.
    static const std::vector<Label> kNone;
    auto it = labels_.find(id);
    return it == labels_.end() ? kNone : it->second;
  }
  bool onMain(const std::string& id) const { return mainline_.count(id) > 0; }
  void labelsBySHA();
  void mainlineSHAs();
  std::string colorForCommit(const std::string& id, const std::string& fallback) const;
  std::string branchOf(const std::string& id, const std::string& fallback) const;
  int pickPrimary(const std::vector<int>& candidates, const std::string& id) const;
  int openLane(laneState lane);
  void buildEdges(Graph& g) const;

  std::vector<Commit>& commits_;
  const std::vector<Ref>& refs_;
  const std::string& def_;
  // Row number by SHA; of a repeated SHA the first row counts.
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<std::string, std::vector<Label>> labels_;
  // The default branch's tip and its chain of first parents, as far as the commits reach.
  std::unordered_set<std::string> mainline_;
  std::vector<laneState> lanes_;
  // Entry 0 holds the lanes before the first row, entry i + 1 those after row i; buildEdges
  // depends on this shift.
  std::vector<std::vector<laneState>> snaps_;
};

void Layouter::labelsBySHA() {
  for (const Ref& ref : refs_) {
    if (ref.SHA.empty() || ref.Name.empty()) continue;
    Label l;
    l.Name = shortName(ref.Name);
    l.Short = LeafLabel(ref.Name);
    l.Ref = ref.Name;
    l.Kind = ref.Kind;
    // Compares the name as received, so one that still carries "refs/heads/" does not match a
    // plain default name.
    l.Default = ref.Kind == "branch" && ref.Name == def_;
    if (ref.Kind == "tag") {
      l.Color = kMuted;
      l.Class = "is-tag";
    } else {
      l.Color = Color(ref.Name, def_);
      l.Class = ColorClass(l.Color);
    }
    labels_[ref.SHA].push_back(std::move(l));
  }
  for (auto& [sha, list] : labels_) {
    // The default branch first, then branches before tags, and names in order within a kind.
    // colorForCommit and branchOf take the first fitting label, so this order also decides colour
    // and attribution.
    std::sort(list.begin(), list.end(), [](const Label& a, const Label& b) {
      if (a.Default != b.Default) return a.Default;
      if (a.Kind == b.Kind) return a.Name < b.Name;
      return a.Kind == "branch";
    });
  }
}

void Layouter::mainlineSHAs() {
  const Ref* tip = nullptr;
  for (const Ref& ref : refs_) {
    if (ref.Kind == "branch" && ref.Name == def_) {
      tip = &ref;
      break;
    }
  }
  if (!tip || tip->SHA.empty()) return;
  std::string cur = tip->SHA;
  mainline_.insert(cur);
  while (true) {
    auto it = index_.find(cur);
    if (it == index_.end()) break;
    const Commit& c = commits_[it->second];
    if (c.Parents.empty()) break;
    const std::string& next = c.Parents.front();
    // Stops where the loaded history ends; the check for a commit already taken keeps a cycle from
    // looping forever.
    if (mainline_.count(next) || !index_.count(next)) break;
    mainline_.insert(next);
    cur = next;
  }
}

// Takes blue for a default branch label, else the first branch label's colour, else the fallback,
// else a hash of the commit id. Tags have no influence.
std::string Layouter::colorForCommit(const std::string& id, const std::string& fallback) const {
  const auto& labels = labelsOf(id);
  for (const Label& l : labels) {
    if (l.Default) return std::string(kBlue);
  }
  for (const Label& l : labels) {
    if (l.Kind == "branch") return l.Color;
  }
  if (!fallback.empty()) return fallback;
  if (!def_.empty()) return Color(id, def_);
  return std::string(kHue0);
}

// Labels win over the mainline: a mainline commit that carries only the label of another branch is
// attributed to that branch, although Run paints it blue.
std::string Layouter::branchOf(const std::string& id, const std::string& fallback) const {
  const auto& labels = labelsOf(id);
  for (const Label& l : labels) {
    if (l.Default) return l.Ref.empty() ? def_ : l.Ref;
  }
  for (const Label& l : labels) {
    if (l.Kind != "branch") continue;
    if (!l.Ref.empty()) return l.Ref;
    if (!l.Name.empty()) return l.Name;
    break;
  }
  if (onMain(id) && !def_.empty()) return def_;
  return fallback;
}

// Prefers the lane that already has the commit's own colour, else the leftmost one; candidates
// must not be empty.
int Layouter::pickPrimary(const std::vector<int>& candidates, const std::string& id) const {
  const std::string want = colorForCommit(id, "");
  for (int c : candidates) {
    if (lanes_[c].color == want) return c;
  }
  return candidates.front();
}

// Reuses the leftmost free slot before widening the list, which keeps the drawing narrow.
int Layouter::openLane(laneState lane) {
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].sha.empty()) {
      lanes_[i] = std::move(lane);
      return static_cast<int>(i);
    }
  }
  lanes_.push_back(std::move(lane));
  return static_cast<int>(lanes_.size() - 1);
}

// Reads the lanes, colours and branches of target rows further down, so it can run only after
// every row is placed.
void Layouter::buildEdges(Graph& g) const {
  struct Key4 {
    int a, b, c, d;
    bool operator==(const Key4&) const = default;
  };
  struct Hash4 {
    std::size_t operator()(const Key4& k) const {
      // Different keys may share a hash value; the set still tells them apart by comparing all
      // four numbers.
      return std::hash<std::int64_t>()((std::int64_t{k.a} << 48) ^ (std::int64_t{k.b} << 32) ^
                                       (std::int64_t{k.c} << 16) ^ std::int64_t{k.d});
    }
  };
  std::unordered_set<Key4, Hash4> seen;
  auto add = [&](int fr, int fl, int tr, int tl, const std::string& color,
                 const std::string& branch) {
    // Segments with the same ends are drawn once, with the colour and branch of the first one
    // added.
    if (!seen.insert({fr, fl, tr, tl}).second) return;
    g.Edges.push_back({fr, fl, tr, tl, color, branch});
  };
  const int last = static_cast<int>(g.Rows.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    const Row& row = g.Rows[i];
    const auto& snap = snaps_[i + 1];
    for (std::size_t k = 0; k < row.Parents.size(); ++k) {
      const std::string& parent = row.Parents[k];
      // The leftmost lane that still expects this parent just after row i, or -1.
      auto waiting = [&]() -> int {
        for (std::size_t l = 0; l < snap.size(); ++l) {
          if (snap[l].sha == parent) return static_cast<int>(l);
        }
        return -1;
      }();
      int targetRow, targetLane;
      auto it = index_.find(parent);
      if (it != index_.end()) {
        targetRow = static_cast<int>(it->second);
        targetLane = g.Rows[targetRow].Lane;
      } else {
        // A parent outside the loaded commits has no row, so its line runs down to the last row,
        // in the lane expecting it or else the commit's own.
        targetRow = last;
        targetLane = waiting >= 0 ? waiting : row.Lane;
      }
      std::string color = row.Color, branch = row.Branch;
      // A line to a merged parent takes that parent's colour and branch; a line to the first
      // parent keeps those of the commit.
      if (k > 0 && it != index_.end()) {
        const Row& p = g.Rows[it->second];
        if (!p.Color.empty()) color = p.Color;
        if (!p.Branch.empty()) branch = p.Branch;
      }
      // A merge line changes lane within one row and then runs down to the parent. From row 2,
      // lane 0, to a parent at row 6 expected in lane 1, it becomes (2,0) to (3,1) and (3,1) to
      // (6,1).
      if (k > 0 && waiting >= 0) {
        add(i, row.Lane, i + 1, waiting, color, branch);
        if (i + 1 < targetRow) add(i + 1, waiting, targetRow, targetLane, color, branch);
      } else if (targetRow >= i) {
        add(i, row.Lane, targetRow, targetLane, color, branch);
      }
    }
  }
}

// Walks the commits from newest to oldest while each lane holds the SHA it expects next. A commit
// takes a lane that expects it, then leaves its first parent expected there, and further parents
// get lanes of their own. The index, labels and mainline must be ready before the walk; edges and
// pixel sizes follow it.
Graph Layouter::Run() {
  Graph g;
  if (commits_.empty()) return g;
  for (std::size_t i = 0; i < commits_.size(); ++i) {
    Commit& c = commits_[i];
    index_.emplace(c.SHA, i);
    if (c.Short.empty() && c.SHA.size() >= 10) c.Short = c.SHA.substr(0, 10);
  }
  labelsBySHA();
  mainlineSHAs();
  // Reserves lane 0 for the default branch before any row is placed, so newer commits of other
  // branches open their lanes to its right.
  for (const Ref& ref : refs_) {
    if (ref.Kind == "branch" && ref.Name == def_) {
      if (!ref.SHA.empty()) lanes_.push_back({ref.SHA, std::string(kBlue), def_});
      break;
    }
  }
  snaps_.push_back(lanes_);

  for (std::size_t i = 0; i < commits_.size(); ++i) {
    const Commit& c = commits_[i];
    const bool main = onMain(c.SHA);
    std::vector<int> candidates;
    // Several lanes may expect one commit, one for each line of children that meets here.
    for (std::size_t l = 0; l < lanes_.size(); ++l) {
      if (lanes_[l].sha == c.SHA) candidates.push_back(static_cast<int>(l));
    }
    // No commit above led here, so this is the start of a line and needs a lane of its own.
    if (candidates.empty()) {
      std::string color = main ? std::string(kBlue) : colorForCommit(c.SHA, "");
      candidates.push_back(openLane({c.SHA, color, branchOf(c.SHA, "")}));
    }
    int lane = pickPrimary(candidates, c.SHA);
    // The candidates ascend, so a front of 0 means lane 0 expects this commit; a mainline commit
    // then stays there whatever colour matched.
    if (main && candidates.front() == 0) lane = 0;

    Row row;
    static_cast<Commit&>(row) = c;
    row.Lane = lane;
    row.Labels = labelsOf(c.SHA);
    row.Branch = branchOf(c.SHA, lanes_[lane].branch);
    if (main) {
      row.Color = kBlue;
    } else {
      // Blue marks the mainline, so a commit off it does not inherit blue from its lane and falls
      // back to its own label or hash.
      std::string fallback = lanes_[lane].color == kBlue ? "" : lanes_[lane].color;
      row.Color = colorForCommit(c.SHA, fallback);
      if (row.Color.empty() || row.Color == kBlue) row.Color = Color(c.SHA, def_);
    }
    if (row.Color.empty()) row.Color = kHue0;
    row.Class = ColorClass(row.Color);

    // Written back so that the next commit in this lane inherits the colour and branch.
    lanes_[lane].color = row.Color;
    lanes_[lane].branch = row.Branch;
    for (int other : candidates) {
      if (other != lane) lanes_[other].sha.clear();
    }
    if (c.Parents.empty()) {
      lanes_[lane].sha.clear();
    } else {
      const std::string& first = c.Parents.front();
      bool joined = false;
      for (std::size_t l = 0; l < lanes_.size(); ++l) {
        if (static_cast<int>(l) != lane && lanes_[l].sha == first) {
          // If another lane already expects the same first parent, this one ends and its slot
          // becomes free. When the commit or the parent is on the mainline both lanes go on, and
          // the parent's row closes the surplus one.
          joined = !main && !onMain(first);
          break;
        }
      }
      if (joined) {
        lanes_[lane].sha.clear();
      } else {
        lanes_[lane].sha = first;
      }
      for (std::size_t k = 1; k < c.Parents.size(); ++k) {
        const std::string& p = c.Parents[k];
        // A parent that some lane already expects needs no second lane; the merge line will lead
        // to the existing one.
        bool waited = std::any_of(lanes_.begin(), lanes_.end(),
                                  [&](const laneState& s) { return s.sha == p; });
        if (waited) continue;
        std::string color = colorForCommit(p, "");
        if (color.empty() || (color == kBlue && !onMain(p))) color = Color(p, def_);
        openLane({p, color, branchOf(p, "")});
      }
    }
    // Copied as the state after this row. Below, only free slots at the end are dropped, since
    // removing an inner one would shift the lanes to its right.
    snaps_.push_back(lanes_);
    while (!lanes_.empty() && lanes_.back().sha.empty()) lanes_.pop_back();
    g.Rows.push_back(std::move(row));
  }

  buildEdges(g);
  int lanes = 1;
  double maxX = 0;
  for (const Row& row : g.Rows) {
    lanes = std::max(lanes, row.Lane + 1);
    // The right edge of the node: in lane 1 it is 28 + 14 + 9 = 51.
    maxX = std::max(maxX, double(row.Lane * kLaneWidth + kLaneWidth / 2 + kNodeRadius));
  }
  for (const Edge& e : g.Edges) {
    lanes = std::max({lanes, e.FromLane + 1, e.ToLane + 1});
    maxX = std::max({maxX, double(e.FromLane * kLaneWidth + kLaneWidth / 2 + 1),
                     double(e.ToLane * kLaneWidth + kLaneWidth / 2 + 1)});
  }
  g.Lanes = lanes;
  g.Width = lanes * kLaneWidth;
  g.Height = static_cast<int>(g.Rows.size()) * kRowHeight;
  // Keeps the text 8 pixels clear of both the rightmost mark and the lanes: with two lanes the
  // larger of 51 + 8 and 56 + 8, so 64.
  g.TextX = std::max(static_cast<int>(std::ceil(maxX)) + 8, g.Width + 8);
  g.PanelWidth = g.TextX + 258;
  for (Row& row : g.Rows) {
    row.NodeX = row.Lane * kLaneWidth + kLaneWidth / 2;
    // For lane 1 the centre is at 42, so the node starts at 42 - 9 + 78 = 111.
    row.NodeLeft = static_cast<int>(std::round(row.NodeX - kNodeRadius)) + kLabelWidth;
    row.Tip = CommitTip(row);
  }
  return g;
}

}  // namespace

// Multiplies by 33 and adds each character, in unsigned arithmetic so that long names wrap around
// harmlessly. Only ASCII letters are lower-cased. "Ab" gives 97 * 33 + 98 = 3299, which Color
// turns into 3299 % 8 = 3.
std::int64_t hashName(std::string_view name) {
  std::string_view trimmed = base::TrimUnicodeSpace(name);
  std::uint64_t h = 0;
  std::size_t len = 0;
  for (std::size_t i = 0; i < trimmed.size(); i += len) {
    char32_t r = base::DecodeRune(trimmed.substr(i), &len);
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    h = h * 33 + static_cast<std::uint64_t>(r);
  }
  std::int64_t v = static_cast<std::int64_t>(h);
  // The absolute value; the most negative value stays as it is, as in two's complement.
  return v < 0 ? static_cast<std::int64_t>(0 - h) : v;
}

std::string Color(std::string_view name, std::string_view primary) {
  // The match is exact, unlike the hash: with the primary "main", the name "Main" gets a hashed
  // colour, not blue.
  if (!base::TrimUnicodeSpace(name).empty() && name == primary) return std::string(kBlue);
  std::int64_t digit = hashName(name) % 8;
  if (digit < 0) digit = -digit;
  return "var(--graph-" + std::to_string(digit) + ")";
}

std::string ColorClass(std::string_view token) {
  if (token == kBlue) return "is-main";
  // The length is checked first, so positions 12 and 13 exist; "var(--graph-3)" gives "c3", while
  // the muted colour of tags gives no class.
  if (token.size() == 14 && token.starts_with("var(--graph-") && token[12] >= '0' &&
      token[12] <= '7' && token[13] == ')') {
    return std::string("c") + token[12];
  }
  return "";
}

std::string shortName(std::string_view name) {
  std::string_view rest = stripRefPrefix(name);
  // Counts characters, not bytes: 18 stay as they are, and 19 become 17 and the ellipsis.
  if (base::RuneCount(rest) > 18) return base::CutRunes(rest, 17) + std::string(kEllipsis);
  return std::string(rest);
}

std::string LeafLabel(std::string_view name) {
  std::string_view rest = stripRefPrefix(name);
  std::size_t slash = rest.rfind('/');
  // Cuts only when something follows the slash, so "feature/login" gives "login" and the result is
  // not emptied by a trailing slash.
  if (slash != std::string_view::npos && slash + 1 < rest.size()) rest.remove_prefix(slash + 1);
  return std::string(rest);
}

std::string CommitTip(const Row& row) {
  std::string out;
  for (std::string_view part :
       {std::string_view(row.Subject), std::string_view(row.Short), std::string_view(row.Author)}) {
    part = base::TrimUnicodeSpace(part);
    if (part.empty()) continue;
    if (!out.empty()) out += " \xC2\xB7 ";
    out += part;
  }
  return out;
}

std::string Key(std::int64_t repo, const std::map<std::string, std::string>* refs,
                std::string_view branch, int limit) {
  // A limit of 0 and one of 40 give the same key.
  std::string text = std::to_string(repo) + "\n" + std::to_string(limit <= 0 ? 40 : limit) + "\n" +
                     std::string(branch) + "\n";
  if (refs) {
    // The map iterates in name order, so equal refs give equal keys, and a moved ref changes the
    // key. A null map counts like an empty one.
    for (const auto& [name, value] : *refs) text += name + "=" + value + "\n";
  }
  // The id stands in front of the digest in plain digits because RepoOfKey reads it back, which
  // lets Cache::Drop find the repository's entries.
  return std::to_string(repo) + ":" + base::Sha256Hex(text).substr(0, 32);
}

Graph Layout(std::vector<Commit>& commits, const std::vector<Ref>& refs,
             const std::string& default_branch) {
  // The Layouter keeps references to the arguments and lives only for this call; the graph it
  // returns holds copies.
  return Layouter(commits, refs, default_branch).Run();
}

}  // namespace wendrix::gitgraph
