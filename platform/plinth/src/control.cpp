// Fault rules and free-space overrides (plinth/control.h).
//
// All state lives in one object guarded by its mutex. The two counters in
// faults.h mirror "anything armed?" so that the operations' fast path is a
// relaxed load. Relaxed is enough: an operation ordered after the arming (by
// a join, a lock, a queue) sees the store; one racing with it may miss the
// rule, exactly as if it had run a moment earlier.
#include "plinth/control.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "faults.h"
#include "plinth/files.h"

namespace plinth {
namespace detail {

std::atomic<int> g_armedFaultRules{0};
std::atomic<int> g_freeSpaceOverrides{0};

namespace {

struct Rule {
  control::Operation operation;
  int error;
  bool shortRead;
  std::uint32_t shortReadBytes;
  std::uint64_t skip;
  std::uint64_t times;
  ustring pathContains;
  std::uint64_t seen = 0;
  std::uint64_t fired = 0;
};

struct State {
  std::mutex mutex;
  std::vector<Rule> rules;                     // guarded by mutex; only rules that can still fire
  std::uint64_t fired = 0;                     // guarded by mutex
  std::map<ustring, std::uint64_t> freeSpace;  // guarded by mutex; normalised folder -> bytes
};

// Never destroyed: an executor thread may still do file work during exit.
State& TheState() {
  static State* state = new State;
  return *state;
}

bool Contains(const ustring& path, const ustring& part) {
  return path.find(part) != ustring::npos;
}

void Arm(Rule rule) {
  if (rule.times == 0) throw std::invalid_argument("plinth::control: a fault rule must fire at least once");
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.push_back(std::move(rule));
  g_armedFaultRules.store(static_cast<int>(s.rules.size()), std::memory_order_relaxed);
}

ustring Normalised(const ustring& path) {
  return filesupport::Dir(path).FullPath();
}

}  // namespace

FaultHit CheckFaultSlow(control::Operation op, const ustring& path, const ustring* otherPath) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  FaultHit hit;
  bool fired = false;
  for (Rule& r : s.rules) {
    if (r.operation != op) continue;
    if (!r.pathContains.empty() && !Contains(path, r.pathContains) &&
        (otherPath == nullptr || !Contains(*otherPath, r.pathContains))) {
      continue;
    }
    const bool due = r.seen++ >= r.skip;
    if (!due || fired) continue;
    fired = true;
    ++r.fired;
    ++s.fired;
    hit.error = r.shortRead ? 0 : r.error;
    hit.shortRead = r.shortRead;
    hit.shortReadBytes = r.shortReadBytes;
  }
  if (fired) {
    s.rules.erase(
        std::remove_if(s.rules.begin(), s.rules.end(), [](const Rule& r) { return r.fired >= r.times; }),
        s.rules.end());
    g_armedFaultRules.store(static_cast<int>(s.rules.size()), std::memory_order_relaxed);
  }
  return hit;
}

std::optional<std::uint64_t> FreeSpaceOverrideSlow(const ustring& path) {
  const ustring p = Normalised(path);
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Climb from the path itself to the root: the first folder with an
  // override is the longest match.
  ustring folder = p;
  for (;;) {
    const auto it = s.freeSpace.find(folder);
    if (it != s.freeSpace.end()) return it->second;
    if (folder.size() <= 1) return std::nullopt;
    const auto slash = folder.find_last_of(kPathSeparator);
    if (slash == ustring::npos) return std::nullopt;
    folder.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace detail

namespace control {

void FailOperation(Operation operation, int error, std::uint64_t skip, std::uint64_t times,
                   const ustring& pathContains) {
  if (error <= 0) throw std::invalid_argument("plinth::control::FailOperation: error must be an errno value");
  detail::Arm({operation, error, false, 0, skip, times, pathContains});
}

void ShortenReads(std::uint32_t bytes, std::uint64_t skip, std::uint64_t times, const ustring& pathContains) {
  detail::Arm({Operation::kRead, 0, true, bytes, skip, times, pathContains});
}

void ClearFaults() {
  detail::State& s = detail::TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.rules.clear();
  s.fired = 0;
  detail::g_armedFaultRules.store(0, std::memory_order_relaxed);
}

std::uint64_t FaultsFired() {
  detail::State& s = detail::TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.fired;
}

void SetVolumeFreeSpace(const ustring& path, std::optional<std::uint64_t> bytes) {
  const ustring folder = detail::Normalised(path);
  detail::State& s = detail::TheState();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (bytes) {
    s.freeSpace[folder] = *bytes;
  } else {
    s.freeSpace.erase(folder);
  }
  detail::g_freeSpaceOverrides.store(static_cast<int>(s.freeSpace.size()), std::memory_order_relaxed);
}

}  // namespace control
}  // namespace plinth
