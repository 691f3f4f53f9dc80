// The station window: the production line's screen. A header with the image
// and the totals, and one tile per port that had a machine; the station
// engine runs every update on its own threads.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_record.h"
#include "image/image_buffer.h"
#include "link/machine_bus.h"
#include "station/station.h"
#include "ui/4630ROMLOADDlg.h"
#include "station/station_board.h"
#include "desk/background_image_load.h"
#include "ui/window_mailbox.h"

class QCheckBox;
class QCloseEvent;
class QGridLayout;
class QLabel;
class QPushButton;
class QResizeEvent;
class QScrollArea;

namespace varnholt {

class ElidedLabel;
class StationTile;

inline constexpr char STATION_WINDOW_TITLE[] = "Varnholt Updater Station";
// After the title when the machines are recordings played back.
inline constexpr char STATION_EMULATED_MARK[] = " (emulated)";
inline constexpr char MSG_STATION_CONFIRM_CLOSE[] =
    "Updates are running. Closing now stops each of them after its current step and can leave those machines "
    "without working firmware.\n\nClose anyway?";
inline constexpr char MSG_STATION_BUSY[] =
    "Updates are running. Another image can be loaded once every running update has ended.";
inline constexpr char MSG_STATION_NOT_STARTING[] = "New machines are not being started";
inline constexpr char STATION_STOP_STARTING[] = "Stop starting";
inline constexpr char STATION_START_MACHINES[] = "Start machines";

// "2 machines are attached. Update them now?": asked before an image is given to machines already there.
QString AttachedMachinesQuestion(unsigned machines);
// "each update at most 10 min": the station's limits for the header; empty without any.
QString StationLimitsText(const station::StationOptions& options);

// Object names of the header's parts, for tests.
inline constexpr char NAME_STATION_LOAD[] = "stationLoadImage";
inline constexpr char NAME_STATION_IMAGE[] = "stationImage";
inline constexpr char NAME_STATION_FACTS[] = "stationFacts";
inline constexpr char NAME_STATION_TOTALS[] = "stationTotals";
inline constexpr char NAME_STATION_CLOCK[] = "stationClock";
inline constexpr char NAME_STATION_SOUND[] = "stationSound";
inline constexpr char NAME_STATION_STARTING[] = "stationStarting";
inline constexpr char NAME_STATION_BANNER[] = "stationBanner";
inline constexpr char NAME_STATION_LIMITS[] = "stationLimits";

class StationWindow final : public QWidget {
 public:
  // As the main window has them.
  using FileChooser = CMy4630ROMLOADDlg::FileChooser;
  using MessageSink = CMy4630ROMLOADDlg::MessageSink;
  using Confirmer = CMy4630ROMLOADDlg::Confirmer;
  using ImageLoader = CMy4630ROMLOADDlg::ImageLoader;
  // Makes the sound for a machine that passed or failed.
  using Announcer = std::function<void(bool passed)>;
  // How many machines are plugged in now; runs on the image load's thread,
  // never on the window's, as listing the bus may wait for USB.
  using MachineCounter = std::function<unsigned()>;
  // Whether an image loaded while machines are plugged in is given to them at once.
  enum class Attached {
    Ask,          // the operator is asked first; No starts the station with starting stopped
    StartAtOnce,  // an image the station was started with, as a kiosk starts
  };

  // The machines come from `bus`; null: the machines on USB.
  explicit StationWindow(station::StationOptions options = {}, std::unique_ptr<MachineBus> bus = nullptr,
                         QWidget* parent = nullptr);
  // A window destroyed without closing stops what still runs and waits for it.
  ~StationWindow() override;

  // Seams; each defaults to the real thing (Qt dialogs, the system's beep, ImageBuffer::LoadFile).
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
  void SetMessageSink(MessageSink sink) { m_showMessage = std::move(sink); }
  void SetCloseConfirmer(Confirmer confirm) { m_confirmClose = std::move(confirm); }
  void SetStartConfirmer(Confirmer confirm) { m_confirmStart = std::move(confirm); }
  void SetMachineCounter(MachineCounter count) { m_countMachines = std::move(count); }
  void SetAnnouncer(Announcer announce) { m_announce = std::move(announce); }
  // Runs on the load's own thread, as the main window's.
  void SetImageLoader(ImageLoader loader) { m_loadImage = std::move(loader); }

  // Reads and hashes the image on a thread of its own, then starts the
  // station with it: at once when none runs, or once the old one has let go
  // of every machine. Refused, with a message, while updates run or another
  // image loads; false then. A file that cannot be read is told of later.
  // With machines plugged in, `attached` says whether to ask first.
  bool LoadImage(const std::string& path, Attached attached = Attached::Ask);
  // The Load button: asks for a file, then as LoadImage.
  void OnLoadImage();

  // Updates run or wait to run, an image loads, or the window is between two stations.
  bool IsBusy() const;
  // From LoadImage until the window has taken in what the load found.
  bool IsLoading() const { return m_loading != nullptr; }
  // A station watches the bus for this image.
  bool IsWatching() const { return m_run && m_run->station; }
  // The station starts machines as they come; false also while none watches.
  bool IsStarting() const;

  // Closes as Close answered Yes, without asking (the system asked the
  // process to end).
  void CloseWithoutAsking();
  // Where the machines come from, for as long as the window lives.
  MachineBus& Bus() const { return *m_bus; }

  // For a process that ends without its event loop: stops every update after
  // its current step and waits, at most bound, for each to be recorded. True
  // when none runs any more.
  bool StopForExit(std::chrono::milliseconds bound);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // One image and the station that gives it to the machines.
  struct Run {
    ImageBuffer image;
    history::ImageFacts facts;
    std::unique_ptr<station::StationBoard> board;
    std::unique_ptr<station::Station> station;
    bool paused = false;  // the operator said No to updating the machines already there
  };

  void BuildControls();
  void OnImageLoaded(LoadedImage loaded, unsigned attached);
  void OnStartingClicked();
  void EndLoad();
  void StartRun(std::unique_ptr<Run> run);
  // Once no update runs, hands the station to a thread of its own to end
  // (its threads are joined there, never here), then calls `then`.
  void RetireWhenIdle(std::function<void()> then);
  void PollIdle();
  void OnRetired();
  // Takes the board's news: tiles, totals, announcements.
  void Refresh();
  void ShowHeader();
  void ShowImage(const QString& image, const QString& facts);
  // The start button and the banner, as the station starts machines or not.
  void ShowStarting();
  void ShowClock();
  void PlaceTiles();
  int TileChrome() const;
  void ShowMessage(const QString& text);

  const station::StationOptions m_options;
  // First, so that it goes last: every station and count uses it.
  const std::unique_ptr<MachineBus> m_bus;
  std::unique_ptr<Run> m_run;
  std::unique_ptr<Run> m_next;  // loaded, waiting for the old station to end
  std::function<void()> m_afterRetire;
  std::thread m_retirer;
  bool m_retireWhenIdle = false;
  bool m_closing = false;   // asked and answered; ends once the station has
  bool m_mayClose = false;  // the station has ended: the close goes through
  // Every call from the station's threads reaches the window's through it.
  WindowMailbox m_mailbox;
  // The image being read, if any; after the mailbox, so that it goes first.
  std::unique_ptr<BackgroundImageLoad> m_loading;
  QTimer m_idlePoll;
  QTimer m_clockTimer;
  QElapsedTimer m_since;

  FileChooser m_chooseFile;
  MessageSink m_showMessage;
  Confirmer m_confirmClose;
  Confirmer m_confirmStart;
  MachineCounter m_countMachines;
  Announcer m_announce;
  ImageLoader m_loadImage;

  ElidedLabel* m_image = nullptr;
  ElidedLabel* m_facts = nullptr;
  QLabel* m_totals = nullptr;
  QLabel* m_clock = nullptr;
  QLabel* m_limits = nullptr;
  QLabel* m_banner = nullptr;
  QPushButton* m_load = nullptr;
  QPushButton* m_starting = nullptr;
  QCheckBox* m_sound = nullptr;
  QScrollArea* m_scroll = nullptr;
  QWidget* m_tileArea = nullptr;
  QGridLayout* m_grid = nullptr;
  std::vector<StationTile*> m_tiles;
  int m_columns = 0;
};

// The default announcement: the system's beep, once for a pass, twice for a failure.
void BeepFor(bool passed);
// The default count: the machines a listing of the bus shows; opens none.
unsigned CountAttachedMachines(MachineBus& bus);

}  // namespace varnholt
