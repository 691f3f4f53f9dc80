// A bus watcher for tests: the test says what the bus shows, and the watcher
// reports no arrival by itself, as on Windows, where only a rescan notices one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "link/bus_watcher.h"

namespace varnholt::test {

// A configured device at `location`; a machine unless `machine` is false.
inline UsbDeviceInfo ListedDevice(const std::string& location, std::uint8_t address, const std::string& serial,
                                  bool machine = true) {
  UsbDeviceInfo d;
  d.bus = 1;
  d.ports = {static_cast<std::uint8_t>(location.back() - '0')};
  d.location = location;
  d.address = address;
  d.vendorId = 0x1209;
  d.productId = 0x0001;
  d.product = "Counter " + location;
  d.friendlyName = d.product;
  d.serial = serial;
  d.isMachine = machine;
  d.reason = machine ? "" : "no interface";
  d.configured = true;
  return d;
}

class ScriptedWatcher final : public BusWatcher {
 public:
  // What every listing shows from now on; a waiting Wait says the bus changed.
  void Show(std::vector<UsbDeviceInfo> devices) {
    {
      std::lock_guard lock(m_mutex);
      m_devices = std::move(devices);
      m_changed = true;
    }
    m_woken.notify_all();
  }
  int Listings() const {
    std::lock_guard lock(m_mutex);
    return m_listings;
  }

  std::string Problem() const override { return {}; }
  std::vector<UsbDeviceInfo> List() override {
    std::lock_guard lock(m_mutex);
    ++m_listings;
    return m_devices;
  }
  bool Watch() override { return false; }
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(m_mutex);
    m_woken.wait_for(lock, timeout, [this] { return m_changed || m_wake; });
    m_wake = false;
    const bool changed = m_changed;
    m_changed = false;
    return changed;
  }
  void Wake() override {
    {
      std::lock_guard lock(m_mutex);
      m_wake = true;
    }
    m_woken.notify_all();
  }
  std::optional<std::string> TakeProblem() override { return std::nullopt; }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_woken;
  std::vector<UsbDeviceInfo> m_devices;
  bool m_changed = false;
  bool m_wake = false;
  int m_listings = 0;
};

}  // namespace varnholt::test
