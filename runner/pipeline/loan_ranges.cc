#include "runner/pipeline/loan_ranges.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "runner/pipeline/run_order_sort.h"

namespace tervok::runner {

namespace {

// Each loan as its address (the high 32 bits) and its loan_check() (the
// low 32), in run order; range i is loans [i * range_loans, (i + 1) *
// range_loans).
class AddressRanges final : public LoanRanges {
 public:
  AddressRanges(std::string address, std::vector<uint64_t> loans, std::size_t range_loans)
      : address_(std::move(address)),
        sql_(loans_at_addresses_query(address_, static_cast<int>(kAddressesPerStatement))),
        loans_(std::move(loans)),
        range_loans_(range_loans) {}

  std::size_t count() const override {
    return std::max<std::size_t>(1, (loans_.size() + range_loans_ - 1) / range_loans_);
  }

  // The range's loans are read a statement of kAddressesPerStatement at a
  // time, in the order of their addresses (the table's own order, where
  // the database finds each row), and put in their places in run order.
  void read(Database& db, std::size_t range, const Payroll& payroll,
            std::vector<Loan>& loans) const override {
    const std::size_t first = range * range_loans_;
    const std::size_t end = std::min(loans_.size(), first + range_loans_);
    // Each loan of the range as its address (high 32 bits) and its place
    // in the range (low 32), in order of address.
    std::vector<uint64_t> by_address;
    by_address.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) {
      by_address.push_back((loans_[i] >> 32) << 32 | (i - first));
    }
    std::sort(by_address.begin(), by_address.end());
    const std::size_t base = loans.size();
    loans.resize(base + by_address.size());
    // The first place in run order whose loan could not be read, and why.
    std::size_t failed_at = by_address.size();
    std::exception_ptr failure;
    const auto fail = [&](std::size_t place, std::exception_ptr why) {
      if (place < failed_at) {
        failed_at = place;
        failure = std::move(why);
      }
    };
    const auto gone = [&](uint64_t loan) {
      const auto address = static_cast<int64_t>(loan >> 32);
      fail(static_cast<uint32_t>(loan),
           std::make_exception_ptr(DataError(
               "table MSP changed while this run read it: the loan at " + address_ + " " +
               std::to_string(address) +
               " is gone or another (another session deleted, replaced or rewrote rows, as "
               "VACUUM does); run again")));
    };
    try {
      const int address_column = loan_columns();
      std::vector<Param> params(kAddressesPerStatement, Param::integer(0));
      for (std::size_t from = 0; from < by_address.size(); from += kAddressesPerStatement) {
        const std::size_t to = std::min(by_address.size(), from + kAddressesPerStatement);
        // A statement's places past the range's last loan repeat it: the
        // database reads each address once.
        for (std::size_t k = 0; k < kAddressesPerStatement; ++k) {
          params[k] = Param::integer(static_cast<int64_t>(by_address[std::min(from + k, to - 1)] >> 32));
        }
        auto rows = db.query(sql_, params);
        std::size_t next = from;  // the first loan of the statement not yet found
        while (rows->next() && next < to) {
          const Value a = rows->value(address_column);
          if (a.type != ValueType::kInteger) break;
          // Addresses the database skipped hold no row now.
          while (next < to && static_cast<int64_t>(by_address[next] >> 32) < a.integer) {
            gone(by_address[next++]);
          }
          if (next == to || static_cast<int64_t>(by_address[next] >> 32) != a.integer) continue;
          const uint64_t loan = by_address[next++];
          const auto place = static_cast<uint32_t>(loan);
          if (place > failed_at) continue;
          if (loan_check(rows->value(0)) != static_cast<uint32_t>(loans_[first + place])) {
            gone(loan);
            continue;
          }
          try {
            loans[base + place] = loan_from_row(*rows, payroll);
          } catch (const DataError&) {
            fail(place, std::current_exception());
          }
        }
        while (next < to) gone(by_address[next++]);
      }
    } catch (...) {
      // The database failed: no loan of the range is kept.
      loans.resize(base);
      throw;
    }
    if (failure) {
      loans.resize(base + failed_at);
      std::rethrow_exception(failure);
    }
  }

 private:
  static constexpr std::size_t kAddressesPerStatement = 64;

  std::string address_;
  std::string sql_;
  std::vector<uint64_t> loans_;
  std::size_t range_loans_;
};

}  // namespace

// The first bound is the range_loans-th text code in run order, each next
// one the range_loans-th code above the last bound: the bounds increase in
// byte order, each once, and a range holds about range_loans loans (more
// where its first employee has many). Each bound is one statement that
// steps over the codes before it inside the database, which costs a
// fraction of handing back every code. Only text codes are bounds: on a
// database that keeps other values in EMPLEADO, they sort before (numbers)
// or after (byte strings) every text, in the first or the last range. A
// byte string reads as the text of its bytes, which need not sort above
// the last bound: the bounds end at the first code that does not, so that
// they stay increasing (every code in one range) and the scan ends.
std::optional<std::size_t> EmployeeRangeScan::scan(
    Database& reader, const std::function<bool(std::size_t)>& bounded) {
  const std::string first = employee_bound_query(reader, /*after=*/false);
  const std::string next = employee_bound_query(reader, /*after=*/true);
  const auto skipped = Param::integer(static_cast<int64_t>(range_loans_ - 1));
  std::string last;
  for (std::size_t found = 0;;) {
    auto rows = found == 0 ? reader.query(first, {skipped})
                           : reader.query(next, {Param(last), skipped});
    if (!rows->next()) break;
    const Value v = rows->value(0);
    if (v.type != ValueType::kText || (found > 0 && v.text <= std::string_view(last))) break;
    last.assign(v.text);
    {
      std::lock_guard<std::mutex> hold(m_);
      bounds_.push_back(last);
      found = bounds_.size();
    }
    if (!bounded(found)) return std::nullopt;
  }
  std::lock_guard<std::mutex> hold(m_);
  complete_ = true;
  return bounds_.size() + 1;
}

std::size_t EmployeeRangeScan::count() const {
  std::lock_guard<std::mutex> hold(m_);
  return bounds_.size() + 1;
}

void EmployeeRangeScan::read(Database& db, std::size_t range, const Payroll& payroll,
                             std::vector<Loan>& loans) const {
  std::vector<Param> params;
  bool from = false, below = false;
  {
    std::lock_guard<std::mutex> hold(m_);
    from = range > 0;
    // A range the scan has bounded but not yet passed has its end; the
    // last one, once the scan is complete, none.
    below = range < bounds_.size();
    // Read without its end bound, a range the scan has not bounded yet
    // would take loans of the ranges after it.
    if (!below && !complete_) throw std::logic_error("a loan range was read before it was bounded");
    if (from) params.emplace_back(bounds_[range - 1]);
    if (below) params.emplace_back(bounds_[range]);
  }
  // The rows are all read before the first loan runs its own statements
  // on this connection.
  auto rows = db.query(loans_in_range_query(db, from, below), params);
  while (rows->next()) loans.push_back(loan_from_row(*rows, payroll));
}

std::unique_ptr<LoanRanges> employee_ranges(Database& reader, std::size_t range_loans) {
  auto ranges = std::make_unique<EmployeeRangeScan>(range_loans);
  ranges->scan(reader, [](std::size_t) { return true; });
  return ranges;
}

std::unique_ptr<LoanRanges> address_ranges(Database& reader,
                                           const std::vector<Database*>& scanners,
                                           std::size_t range_loans, std::size_t expected_loans) {
  const std::optional<std::string> address = reader.row_address("MSP");
  if (!address) return nullptr;
  const auto kept = [](const Value& a) {
    return a.type == ValueType::kInteger && a.integer >= 0 && a.integer <= int64_t{UINT32_MAX};
  };
  // Slices of the addresses read at once, one a connection, their keys
  // sorted here; where nothing was committed meanwhile, the slices are one
  // table.
  const std::optional<int64_t> version = scanners.empty() ? std::nullopt : reader.change_version();
  if (version) {
    int64_t low = 0, high = -1;
    {
      auto rows = reader.query(loan_address_span_query(*address));
      if (rows->next() && rows->value(0).type != ValueType::kNull) {
        if (!kept(rows->value(0)) || !kept(rows->value(1))) return nullptr;
        low = rows->value(0).integer;
        high = rows->value(1).integer;
      }
    }
    constexpr std::size_t kMinSliceLoans = 16384;
    const std::size_t slices =
        std::clamp<std::size_t>(expected_loans / kMinSliceLoans, 1, scanners.size());
    RunOrderSort sort(slices);
    std::vector<char> sorted(slices, 0);
    std::vector<std::exception_ptr> failed(slices);
    {
      std::vector<std::thread> scanning;
      for (std::size_t k = 0; k < slices; ++k) {
        scanning.emplace_back([&, k] {
          try {
            const int64_t span = high - low + 1;
            const int64_t from = low + span * static_cast<int64_t>(k) / static_cast<int64_t>(slices);
            const int64_t to =
                low + span * static_cast<int64_t>(k + 1) / static_cast<int64_t>(slices) - 1;
            sort.reserve(k, expected_loans / slices + 1);
            auto rows = scanners[k]->query(loan_keys_query(*address),
                                           {Param::integer(from), Param::integer(to)});
            while (rows->next()) {
              const Value a = rows->value(0);
              if (!kept(a) || !sort.add(k, static_cast<uint32_t>(a.integer), rows->value(1),
                                        rows->value(2))) {
                return;
              }
            }
            sort.sort(k);
            sorted[k] = 1;
          } catch (...) {
            failed[k] = std::current_exception();
          }
        });
      }
      for (auto& t : scanning) t.join();
    }
    for (const auto& f : failed) {
      if (f) std::rethrow_exception(f);
    }
    if (std::all_of(sorted.begin(), sorted.end(), [](char s) { return s != 0; }) &&
        reader.change_version() == version) {
      return std::make_unique<AddressRanges>(*address, sort.merged(), range_loans);
    }
  }
  // Keys of other types, a table changed while its slices were read, or one
  // connection: the database sorts the keys, as the run's own statement
  // does, in one statement.
  std::vector<uint64_t> loans;
  loans.reserve(expected_loans);
  auto rows = reader.query(loan_addresses_query(reader, *address));
  while (rows->next()) {
    const Value a = rows->value(0);
    if (!kept(a)) return nullptr;
    loans.push_back(static_cast<uint64_t>(a.integer) << 32 | loan_check(rows->value(1)));
  }
  loans.shrink_to_fit();
  return std::make_unique<AddressRanges>(*address, std::move(loans), range_loans);
}

}  // namespace tervok::runner
