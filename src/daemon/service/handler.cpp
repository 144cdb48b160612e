// The daemon under systemd: readiness and stopping reported to the service
// manager, SIGTERM ending the daemon's context.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/service/service.hpp"
#include "platform/notify.hpp"
#include "platform/signals.hpp"

namespace hivekit::daemon::service {

bool StartedAsService() { return platform::StartedByServiceManager(); }

Status RunServiceHandler(const std::function<Status(const Context&)>& run_daemon) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool finished = false;
  Status daemon_result;

  // Before the daemon's thread exists, so that it and every thread it starts
  // inherit the blocked signals and only the watcher takes them.
  auto watcher = platform::SignalWatcher::Start([&](int) {
    std::lock_guard lock(mu);
    stop_requested = true;
    cv.notify_all();
  });
  if (!watcher) return Fail(watcher.error());

  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread daemon([&, ctx = ctx] {
    Status result = run_daemon(ctx);
    std::lock_guard lock(mu);
    daemon_result = std::move(result);
    finished = true;
    cv.notify_all();
  });

  Status ready = platform::NotifyServiceManager("READY=1");
  bool stopped_by_request = false;
  if (ready) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stop_requested || finished; });
    stopped_by_request = !finished;
  }
  (void)platform::NotifyServiceManager("STOPPING=1");
  cancel.Cancel();
  daemon.join();
  watcher->reset();
  if (!ready) return ready;
  if (stopped_by_request) return {};
  return daemon_result;
}

}  // namespace hivekit::daemon::service
