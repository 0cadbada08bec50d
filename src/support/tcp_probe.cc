#include "support/tcp_probe.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "support/os_error.h"

namespace qz {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTaskFailed = "tcp task failed: ";
// Descriptors left for the rest of the process while a probe run holds its sockets.
constexpr rlim_t kSpareDescriptors = 256;
constexpr std::size_t kMaxEventsPerWait = 256;

bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Raises the soft descriptor limit (never above the hard one) so that `sockets` probes fit
// beside what the process already holds.
void make_room_for(std::size_t sockets) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(sockets) + kSpareDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

class ProbeRun {
 public:
  ProbeRun(std::span<const IpAddress> addresses, const TcpProbeSettings& settings,
           const TcpProbeDone& on_done)
      : addresses_(addresses),
        settings_(settings),
        on_done_(on_done),
        slots_(std::min(std::max<std::size_t>(settings.concurrency, 1), addresses.size())) {}

  ~ProbeRun() {
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  void run() {
    if (addresses_.empty()) return;
    make_room_for(slots_.size());
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      fail_all(std::string(kTaskFailed) + os_error_text(errno));
      return;
    }
    for (std::size_t i = slots_.size(); i > 0; --i) free_.push_back(i - 1);
    std::vector<epoll_event> events(std::min(slots_.size(), kMaxEventsPerWait));
    while (finished_ < addresses_.size()) {
      fill();
      if (finished_ == addresses_.size()) break;
      const int ready =
          ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms());
      if (ready < 0 && errno != EINTR) {
        // Nothing can be watched any more: every try in flight counts as failed.
        abandon_in_flight(std::string(kTaskFailed) + os_error_text(errno));
        continue;
      }
      // One reading for the whole batch: the moment the kernel's answers were collected.
      const auto now = SteadyClock::now();
      for (int i = 0; i < std::max(ready, 0); ++i) complete(events[i].data.u64, now);
      expire(now);
      retry_waiting();
    }
  }

 private:
  enum class Step { kInFlight, kWaiting, kDone };

  struct Slot {
    std::size_t index = 0;
    std::uint32_t tries_done = 0;
    TcpProbeTally tally;
    int fd = -1;
    SteadyClock::time_point started;
    std::uint32_t generation = 0;
  };

  struct Deadline {
    SteadyClock::time_point at;
    std::size_t slot;
    std::uint32_t generation;
  };

  static std::uint64_t tag(std::size_t slot, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | slot;
  }

  // Starts addresses in free places while nothing waits for a descriptor.
  void fill() {
    while (!free_.empty() && next_ < addresses_.size() && waiting_.empty()) {
      const std::size_t s = free_.back();
      free_.pop_back();
      Slot& slot = slots_[s];
      slot = Slot{.index = next_, .generation = slot.generation};
      slot.tally.index = next_;
      ++next_;
      settle(s, advance(s));
    }
  }

  void settle(std::size_t s, Step step) {
    if (step == Step::kWaiting) {
      waiting_.push_back(s);
    } else if (step == Step::kDone) {
      ++finished_;
      on_done_(slots_[s].tally);
      free_.push_back(s);
    }
  }

  // Runs the slot's tries until one is in flight, the slot must wait for a descriptor, or
  // the address has had all its tries.
  Step advance(std::size_t s) {
    Slot& slot = slots_[s];
    const IpAddress& address = addresses_[slot.index];
    while (slot.tries_done < settings_.tries) {
      const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET,
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        const int error = errno;
        if (out_of_descriptors(error) && in_flight_ > 0) return Step::kWaiting;
        record_failure(slot, os_error_text(error));
        continue;
      }
      sockaddr_storage target{};
      const socklen_t length = address.to_sockaddr(settings_.port, target);
      // The try's clock starts here, at its own connect.
      slot.started = SteadyClock::now();
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0) {
        ::close(fd);
        record_success(slot, SteadyClock::now());
        continue;
      }
      const int error = errno;
      if (error != EINPROGRESS) {
        ::close(fd);
        record_failure(slot, os_error_text(error));
        continue;
      }
      ++slot.generation;
      epoll_event watch{};
      watch.events = EPOLLOUT;
      watch.data.u64 = tag(s, slot.generation);
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &watch) != 0) {
        const int watch_error = errno;
        ::close(fd);
        if (out_of_descriptors(watch_error) && in_flight_ > 0) return Step::kWaiting;
        record_failure(slot, std::string(kTaskFailed) + os_error_text(watch_error));
        continue;
      }
      slot.fd = fd;
      ++in_flight_;
      deadlines_.push_back({slot.started + settings_.timeout, s, slot.generation});
      return Step::kInFlight;
    }
    return Step::kDone;
  }

  void record_success(Slot& slot, SteadyClock::time_point now) {
    ++slot.tries_done;
    if (slot.tally.connected < UINT32_MAX) ++slot.tally.connected;
    slot.tally.connect_ms_total +=
        std::chrono::duration<double, std::milli>(now - slot.started).count();
  }

  void record_failure(Slot& slot, std::string text) {
    ++slot.tries_done;
    slot.tally.last_error = std::move(text);
  }

  // Closes the slot's socket; the try is over.
  void release(Slot& slot) {
    ::close(slot.fd);  // Also leaves the epoll set.
    slot.fd = -1;
    --in_flight_;
  }

  void complete(std::uint64_t data, SteadyClock::time_point now) {
    const std::size_t s = static_cast<std::size_t>(data & 0xFFFFFFFFu);
    Slot& slot = slots_[s];
    if (slot.fd < 0 || slot.generation != static_cast<std::uint32_t>(data >> 32)) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    release(slot);
    if (error == 0) {
      record_success(slot, now);
    } else {
      record_failure(slot, os_error_text(error));
    }
    settle(s, advance(s));
  }

  void expire(SteadyClock::time_point now) {
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      const Deadline due = deadlines_.front();
      deadlines_.pop_front();
      Slot& slot = slots_[due.slot];
      if (slot.fd < 0 || slot.generation != due.generation) continue;  // Answered in time.
      release(slot);
      record_failure(slot, os_error_text(ETIMEDOUT));
      settle(due.slot, advance(due.slot));
    }
  }

  void retry_waiting() {
    while (!waiting_.empty()) {
      const std::size_t s = waiting_.front();
      const Step step = advance(s);
      if (step == Step::kWaiting) return;
      waiting_.pop_front();
      settle(s, step);
    }
  }

  // Milliseconds until the earliest deadline, rounded up so a wake-up is never early.
  int wait_ms() {
    while (!deadlines_.empty()) {
      const Deadline& due = deadlines_.front();
      const Slot& slot = slots_[due.slot];
      if (slot.fd >= 0 && slot.generation == due.generation) break;
      deadlines_.pop_front();
    }
    if (deadlines_.empty()) return in_flight_ > 0 ? 1000 : 0;
    const auto left = deadlines_.front().at - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  void abandon_in_flight(const std::string& text) {
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      Slot& slot = slots_[s];
      if (slot.fd < 0) continue;
      release(slot);
      record_failure(slot, text);
      settle(s, advance(s));
    }
  }

  void fail_all(const std::string& text) {
    for (std::size_t i = 0; i < addresses_.size(); ++i) {
      TcpProbeTally tally;
      tally.index = i;
      if (settings_.tries > 0) tally.last_error = text;
      on_done_(tally);
    }
  }

  std::span<const IpAddress> addresses_;
  const TcpProbeSettings& settings_;
  const TcpProbeDone& on_done_;
  std::vector<Slot> slots_;
  std::vector<std::size_t> free_;
  std::deque<std::size_t> waiting_;  // Slots waiting for a descriptor, oldest first.
  std::deque<Deadline> deadlines_;   // In start order, so also in deadline order.
  std::size_t next_ = 0;             // The next address to start.
  std::size_t finished_ = 0;
  std::size_t in_flight_ = 0;  // Open sockets.
  int epoll_fd_ = -1;
};

}  // namespace

void probe_tcp_connects(std::span<const IpAddress> addresses, const TcpProbeSettings& settings,
                        const TcpProbeDone& on_done) {
  ProbeRun(addresses, settings, on_done).run();
}

}  // namespace qz
