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
#include "station/station.h"
#include "ui/4630ROMLOADDlg.h"
#include "station/station_board.h"
#include "ui/background_image_load.h"
#include "ui/window_mailbox.h"

class QCheckBox;
class QCloseEvent;
class QGridLayout;
class QLabel;
class QPushButton;
class QResizeEvent;

namespace varnholt {

class StationTile;

inline constexpr char STATION_WINDOW_TITLE[] = "Varnholt Updater Station";
inline constexpr char MSG_STATION_CONFIRM_CLOSE[] =
    "Updates are running. Closing now stops each of them after its current step and can leave those machines "
    "without working firmware.\n\nClose anyway?";
inline constexpr char MSG_STATION_BUSY[] =
    "Updates are running. Another image can be loaded once every running update has ended.";

// Object names of the header's parts, for tests.
inline constexpr char NAME_STATION_LOAD[] = "stationLoadImage";
inline constexpr char NAME_STATION_IMAGE[] = "stationImage";
inline constexpr char NAME_STATION_FACTS[] = "stationFacts";
inline constexpr char NAME_STATION_TOTALS[] = "stationTotals";
inline constexpr char NAME_STATION_CLOCK[] = "stationClock";
inline constexpr char NAME_STATION_SOUND[] = "stationSound";

class StationWindow final : public QWidget {
 public:
  // As the main window has them.
  using FileChooser = CMy4630ROMLOADDlg::FileChooser;
  using MessageSink = CMy4630ROMLOADDlg::MessageSink;
  using Confirmer = CMy4630ROMLOADDlg::Confirmer;
  using ImageLoader = CMy4630ROMLOADDlg::ImageLoader;
  // Makes the sound for a machine that passed or failed.
  using Announcer = std::function<void(bool passed)>;

  explicit StationWindow(station::StationOptions options = {}, QWidget* parent = nullptr);
  // A window destroyed without closing stops what still runs and waits for it.
  ~StationWindow() override;

  // Seams; each defaults to the real thing (Qt dialogs, the system's beep, ImageBuffer::LoadFile).
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
  void SetMessageSink(MessageSink sink) { m_showMessage = std::move(sink); }
  void SetCloseConfirmer(Confirmer confirm) { m_confirmClose = std::move(confirm); }
  void SetAnnouncer(Announcer announce) { m_announce = std::move(announce); }
  // Runs on the load's own thread, as the main window's.
  void SetImageLoader(ImageLoader loader) { m_loadImage = std::move(loader); }

  // Reads and hashes the image on a thread of its own, then starts the
  // station with it: at once when none runs, or once the old one has let go
  // of every machine. Refused, with a message, while updates run or another
  // image loads; false then. A file that cannot be read is told of later.
  bool LoadImage(const std::string& path);
  // The Load button: asks for a file, then as LoadImage.
  void OnLoadImage();

  // Updates run or wait to run, an image loads, or the window is between two stations.
  bool IsBusy() const;
  // From LoadImage until the window has taken in what the load found.
  bool IsLoading() const { return m_loading != nullptr; }
  // A station watches the bus for this image.
  bool IsWatching() const { return m_run && m_run->station; }

  // Closes as Close answered Yes, without asking (the system asked the
  // process to end).
  void CloseWithoutAsking();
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
  };

  void BuildControls();
  void OnImageLoaded(LoadedImage loaded);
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
  void ShowClock();
  void PlaceTiles();
  void ShowMessage(const QString& text);

  const station::StationOptions m_options;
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
  Announcer m_announce;
  ImageLoader m_loadImage;

  QLabel* m_image = nullptr;
  QLabel* m_facts = nullptr;
  QLabel* m_totals = nullptr;
  QLabel* m_clock = nullptr;
  QPushButton* m_load = nullptr;
  QCheckBox* m_sound = nullptr;
  QWidget* m_tileArea = nullptr;
  QGridLayout* m_grid = nullptr;
  std::vector<StationTile*> m_tiles;
  int m_columns = 0;
};

// The default announcement: the system's beep, once for a pass, twice for a failure.
void BeepFor(bool passed);

}  // namespace varnholt
