#include <barrier>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "settings/record.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace solbrane {
namespace {

constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr int kRounds = 300;

// A push from the management web server and an administrator's update, started together round
// after round on two threads. Each must land whole, as if one came after the other: the push's
// Canopsis server (which an update leaves alone) is always there, and the Zabbix server, the
// retention and the stored record all name the same writer as the later one.
TEST(SettingsWriters, APushAndAnUpdateThatOverlapBothLand) {
  const CaptureLog log(LogLevel::Error);
  const TempDir root;
  StoreRegistry dbs(root.path());
  const FakeClock clock(SystemTime(std::chrono::seconds(1'709'284'500)));
  StatusCounters counters;
  SettingsStore settings(dbs, counters.settings, clock);
  settings.useKey(std::string(kKey));
  const SetupStarter noSetups = [](const SetupRequest&, const AppliedSettings&) {};

  std::barrier steps(2);
  std::string pushed;  // the round's pushed text, written while the pusher waits
  std::thread pusher([&] {
    for (int round = 0; round < kRounds; ++round) {
      steps.arrive_and_wait();
      EXPECT_TRUE(settings.push(pushed, noSetups).ok());
      steps.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    const std::string n = std::to_string(round);
    configuration push = defaultConfiguration();
    push.canopsisServer = "pushed-" + n;
    push.zabbixServer = "pushed-" + n;
    push.nbDaysBackup = "1";
    pushed = normalisedSettingsText(push, {});  // any JSON text of the record will do
    configuration update = defaultConfiguration();
    update.zabbixServer = "updated-" + n;
    update.nbDaysBackup = "2";

    steps.arrive_and_wait();
    EXPECT_EQ(settings.update(update, {.user = "ops", .group = "admin", .lastUpdate = n}),
              UpdateOutcome::kUpdated);
    steps.arrive_and_wait();

    const auto applied = settings.current();
    const bool updateLast = applied->values.zabbixServer == update.zabbixServer;
    const configuration stored = decodeConfiguration(settings.readText().value());
    const bool landed = applied->values.canopsisServer == push.canopsisServer &&
                        applied->values.zabbixServer == (updateLast ? update : push).zabbixServer &&
                        applied->nbDaysBackup == (updateLast ? 2 : 1) &&
                        stored.zabbixServer == applied->values.zabbixServer &&
                        counters.settings.get()->source ==
                            (updateLast ? SettingsChange::kUpdate : SettingsChange::kPush);
    if (!landed) {
      ADD_FAILURE() << "round " << n << ": applied Canopsis " << applied->values.canopsisServer
                    << ", Zabbix " << applied->values.zabbixServer << ", retention "
                    << applied->nbDaysBackup << "; stored Zabbix " << stored.zabbixServer;
      steps.arrive_and_drop();  // the pusher finishes its rounds alone
      break;
    }
  }
  pusher.join();
}

}  // namespace
}  // namespace solbrane
