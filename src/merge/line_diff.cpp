#include "merge/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace tarvo {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    lines.emplace_back(p, static_cast<size_t>(stop - p));
    p = stop;
  }
  return lines;
}

namespace {

// Linear-space Myers: find a middle snake of the remaining box, split there, recurse on both halves. Lines
// are compared as small integers (one per distinct line text). The result is a mark per line: changed
// (deleted or inserted) or matched; the matched lines of both sides pair up in order.
class Myers {
 public:
  Myers(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, std::vector<char>& a_changed,
        std::vector<char>& b_changed)
      : a_(a.data()), b_(b.data()), a_changed_(a_changed), b_changed_(b_changed) {
    // Diagonals run from -(|b| + 1) to |a| + 1.
    size_t span = a.size() + b.size() + 3;
    fwd_.resize(span);
    bwd_.resize(span);
    fd_ = fwd_.data() + b.size() + 1;
    bd_ = bwd_.data() + b.size() + 1;
  }

  void compare(ptrdiff_t xoff, ptrdiff_t xlim, ptrdiff_t yoff, ptrdiff_t ylim) {
    while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
    while (xoff < xlim && yoff < ylim && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
    if (xoff == xlim) {
      for (ptrdiff_t y = yoff; y < ylim; ++y) b_changed_[y] = 1;
    } else if (yoff == ylim) {
      for (ptrdiff_t x = xoff; x < xlim; ++x) a_changed_[x] = 1;
    } else {
      auto [xmid, ymid] = middle_snake(xoff, xlim, yoff, ylim);
      compare(xoff, xmid, yoff, ymid);
      compare(xmid, xlim, ymid, ylim);
    }
  }

 private:
  // A point on a shortest path through the box, found where the forward search (from the top left, a
  // diagonal d = x - y reached as far as possible) meets the backward search (from the bottom right).
  // Ties in the forward search step right (a deletion) rather than down, which fixes the choice among
  // equally short scripts.
  std::pair<ptrdiff_t, ptrdiff_t> middle_snake(ptrdiff_t xoff, ptrdiff_t xlim, ptrdiff_t yoff,
                                               ptrdiff_t ylim) {
    const ptrdiff_t dmin = xoff - ylim, dmax = xlim - yoff;
    const ptrdiff_t fmid = xoff - yoff, bmid = xlim - ylim;
    ptrdiff_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    constexpr ptrdiff_t kFar = std::numeric_limits<ptrdiff_t>::max();
    fd_[fmid] = xoff;
    bd_[bmid] = xlim;
    for (;;) {
      if (fmin > dmin) {
        fd_[--fmin - 1] = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd_[++fmax + 1] = -1;
      } else {
        --fmax;
      }
      for (ptrdiff_t d = fmax; d >= fmin; d -= 2) {
        ptrdiff_t tlo = fd_[d - 1], thi = fd_[d + 1];
        ptrdiff_t x = tlo >= thi ? tlo + 1 : thi;
        ptrdiff_t y = x - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        fd_[d] = x;
        if (odd && bmin <= d && d <= bmax && bd_[d] <= x) return {x, y};
      }
      if (bmin > dmin) {
        bd_[--bmin - 1] = kFar;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd_[++bmax + 1] = kFar;
      } else {
        --bmax;
      }
      for (ptrdiff_t d = bmax; d >= bmin; d -= 2) {
        ptrdiff_t tlo = bd_[d - 1], thi = bd_[d + 1];
        ptrdiff_t x = tlo < thi ? tlo : thi - 1;
        ptrdiff_t y = x - d;
        while (xoff < x && yoff < y && a_[x - 1] == b_[y - 1]) --x, --y;
        bd_[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd_[d]) return {x, y};
      }
    }
  }

  const uint32_t* a_;
  const uint32_t* b_;
  std::vector<char>& a_changed_;
  std::vector<char>& b_changed_;
  std::vector<ptrdiff_t> fwd_, bwd_;
  ptrdiff_t* fd_ = nullptr;
  ptrdiff_t* bd_ = nullptr;
};

// Numbers distinct lines in order of first sight: an open-addressing table of 8-byte (hash, id) slots, far
// lighter than a node-based map when a text has millions of lines.
class LineNumbering {
 public:
  explicit LineNumbering(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap *= 2;
    slots_.assign(cap, Slot{});
  }

  // The id of `line` and whether it was new.
  std::pair<uint32_t, bool> number(std::string_view line) {
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const uint32_t h = static_cast<uint32_t>(std::hash<std::string_view>{}(line));
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s = {h, static_cast<uint32_t>(texts_.size())};
        texts_.push_back(line);
        return {s.id, true};
      }
      if (s.hash == h && texts_[s.id] == line) return {s.id, false};
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = kEmpty;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].id != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;
};

void push_op(std::vector<DiffOp>& ops, DiffOp op) {
  if (op.base_begin == op.base_end && op.donor_begin == op.donor_end) return;
  if (!ops.empty() && ops.back().kind == DiffOpKind::Equal && op.kind == DiffOpKind::Equal) {
    ops.back().base_end = op.base_end;
    ops.back().donor_end = op.donor_end;
    return;
  }
  ops.push_back(op);
}

}  // namespace

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& base,
                               const std::vector<std::string_view>& donor) {
  const size_t n = base.size(), m = donor.size();
  size_t prefix = 0;
  while (prefix < n && prefix < m && base[prefix] == donor[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix && base[n - 1 - suffix] == donor[m - 1 - suffix])
    ++suffix;
  const size_t bn = n - prefix - suffix, dn = m - prefix - suffix;

  // Number the distinct lines of the middle parts. A line that never occurs on the other side can only be
  // deleted or inserted, so it is left out of the search: the longest common subsequence, and with it the
  // shortest script, stays the same, and scattered edits of unique lines cost the search nothing.
  std::vector<uint32_t> base_ids(bn), donor_ids(dn);
  std::vector<std::pair<uint32_t, uint32_t>> counts;  // per id: occurrences in base, in donor
  std::optional<LineNumbering> ids(std::in_place, bn + dn);
  auto number = [&](std::string_view line) {
    auto [id, added] = ids->number(line);
    if (added) counts.emplace_back(0, 0);
    return id;
  };
  for (size_t i = 0; i < bn; ++i) ++counts[base_ids[i] = number(base[prefix + i])].first;
  for (size_t j = 0; j < dn; ++j) ++counts[donor_ids[j] = number(donor[prefix + j])].second;

  std::vector<char> base_changed(bn, 1), donor_changed(dn, 1);
  std::vector<uint32_t> fa, fb;
  std::vector<size_t> fa_at, fb_at;
  for (size_t i = 0; i < bn; ++i) {
    if (counts[base_ids[i]].second == 0) continue;
    fa.push_back(base_ids[i]);
    fa_at.push_back(i);
  }
  for (size_t j = 0; j < dn; ++j) {
    if (counts[donor_ids[j]].first == 0) continue;
    fb.push_back(donor_ids[j]);
    fb_at.push_back(j);
  }
  {
    ids.reset();
    std::vector<char> fa_changed(fa.size(), 0), fb_changed(fb.size(), 0);
    Myers myers(fa, fb, fa_changed, fb_changed);
    myers.compare(0, static_cast<ptrdiff_t>(fa.size()), 0, static_cast<ptrdiff_t>(fb.size()));
    for (size_t k = 0; k < fa.size(); ++k) base_changed[fa_at[k]] = fa_changed[k];
    for (size_t k = 0; k < fb.size(); ++k) donor_changed[fb_at[k]] = fb_changed[k];
  }

  std::vector<DiffOp> ops;
  push_op(ops, {DiffOpKind::Equal, 0, prefix, 0, prefix});
  size_t i = 0, j = 0;
  while (i < bn || j < dn) {
    size_t i0 = i, j0 = j;
    if (i < bn && j < dn && !base_changed[i] && !donor_changed[j]) {
      while (i < bn && j < dn && !base_changed[i] && !donor_changed[j]) ++i, ++j;
      push_op(ops, {DiffOpKind::Equal, prefix + i0, prefix + i, prefix + j0, prefix + j});
      continue;
    }
    while (i < bn && base_changed[i]) ++i;
    while (j < dn && donor_changed[j]) ++j;
    if (i == i0 && j == j0) {
      // Unpaired matched lines cannot happen; end the walk rather than loop, treating the rest as changed.
      i = bn, j = dn;
    }
    DiffOpKind kind = i == i0 ? DiffOpKind::Insert : j == j0 ? DiffOpKind::Delete : DiffOpKind::Replace;
    push_op(ops, {kind, prefix + i0, prefix + i, prefix + j0, prefix + j});
  }
  push_op(ops, {DiffOpKind::Equal, n - suffix, n, m - suffix, m});
  return ops;
}

}  // namespace tarvo
