#include "runner/pipeline/run_order_sort.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "runner/store/read_digest.h"

namespace tervok::runner {

uint32_t loan_check(const Value& n_prestamo) {
  ReadDigest digest;
  const auto type = static_cast<unsigned char>(n_prestamo.type);
  digest.add(&type, 1);
  switch (n_prestamo.type) {
    case ValueType::kText: digest.add(n_prestamo.text); break;
    case ValueType::kInteger: digest.add(&n_prestamo.integer, sizeof n_prestamo.integer); break;
    case ValueType::kReal: digest.add(n_prestamo.real); break;
    case ValueType::kNull: break;
  }
  return static_cast<uint32_t>(digest.value());
}

bool RunOrderSort::add(uint32_t address, const Value& employee, const Value& loan) {
  if (loan.type != ValueType::kText) return false;
  if (employee.type != ValueType::kText && employee.type != ValueType::kNull) return false;
  const std::string_view e = employee.type == ValueType::kText ? employee.text : "";
  const std::size_t bytes = (entries_.size() + 1) * sizeof(Entry) + keys_.size() + e.size() +
                            loan.text.size();
  if (e.size() > UINT16_MAX || loan.text.size() > UINT16_MAX ||
      bytes > std::min<std::size_t>(max_bytes_, UINT32_MAX)) {
    return false;
  }
  uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < e.size() ? static_cast<unsigned char>(e[i]) : 0u);
  }
  entries_.push_back({prefix, static_cast<uint32_t>(keys_.size()), static_cast<uint16_t>(e.size()),
                      static_cast<uint16_t>(loan.text.size()), address, 0});
  keys_.append(e);
  keys_.append(loan.text);
  return true;
}

void RunOrderSort::merge(const std::vector<Span>& pieces, uint64_t* out) const {
  const auto later = [this](const Span& a, const Span& b) {
    return less(entries_[b.first], entries_[a.first]);
  };
  // The rest of each piece, the least next entry on top.
  std::vector<Span> heads;
  for (const Span& piece : pieces) {
    if (piece.first < piece.second) heads.push_back(piece);
  }
  std::make_heap(heads.begin(), heads.end(), later);
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    Span& head = heads.back();
    const Entry& entry = entries_[head.first];
    *out++ = uint64_t{entry.address} << 32 | entry.check;
    if (++head.first < head.second) {
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
}

std::vector<uint64_t> RunOrderSort::sorted(std::size_t threads) {
  const std::size_t n = entries_.size();
  const std::size_t parts = std::clamp<std::size_t>(n / std::max<std::size_t>(min_part_, 1), 1,
                                                    std::max<std::size_t>(threads, 1));
  const auto less = [this](const Entry& a, const Entry& b) { return this->less(a, b); };
  std::vector<Span> spans;  // of each part
  for (std::size_t p = 0; p < parts; ++p) spans.emplace_back(n * p / parts, n * (p + 1) / parts);
  const auto at = [&](std::size_t i) { return entries_.begin() + static_cast<std::ptrdiff_t>(i); };
  // Each part sorted on a thread, with its loans' checks.
  {
    std::vector<std::thread> sorting;
    for (const Span& span : spans) {
      sorting.emplace_back([&, span] {
        std::sort(at(span.first), at(span.second), less);
        for (auto e = at(span.first); e != at(span.second); ++e) {
          Value key;
          key.type = ValueType::kText;
          key.text = loan(*e);
          e->check = loan_check(key);
        }
      });
    }
    for (auto& t : sorting) t.join();
  }
  // The output cut into as many chunks at keys of the first part: chunk j
  // merges the piece of every part from cut j to cut j + 1, on a thread.
  std::vector<std::vector<Span>> chunks(parts);
  std::vector<std::size_t> starts(parts, 0);
  {
    std::vector<std::size_t> from(parts);
    for (std::size_t p = 0; p < parts; ++p) from[p] = spans[p].first;
    std::size_t out = 0;
    for (std::size_t j = 0; j < parts; ++j) {
      starts[j] = out;
      const bool last = j + 1 == parts;
      const Entry cut =
          last ? Entry{} : entries_[spans[0].first + (spans[0].second - spans[0].first) * (j + 1) / parts];
      for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t to =
            last ? spans[p].second
                 : static_cast<std::size_t>(
                       std::lower_bound(at(from[p]), at(spans[p].second), cut, less) - entries_.begin());
        chunks[j].emplace_back(from[p], to);
        out += to - from[p];
        from[p] = to;
      }
    }
  }
  std::vector<uint64_t> packed(n);
  {
    std::vector<std::thread> merging;
    for (std::size_t j = 0; j < parts; ++j) {
      merging.emplace_back([&, j] { merge(chunks[j], packed.data() + starts[j]); });
    }
    for (auto& t : merging) t.join();
  }
  entries_ = {};
  keys_ = {};
  return packed;
}

}  // namespace tervok::runner
