// One machine on the station window: its place, serial number, state,
// reason, progress and last message, readable from across a room.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

#include "station/station_board.h"

class QProgressBar;

namespace varnholt {

// Object names of a tile's parts, for tests and style sheets.
inline constexpr char NAME_TILE[] = "tile";
inline constexpr char NAME_TILE_LOCATION[] = "tileLocation";
inline constexpr char NAME_TILE_SERIAL[] = "tileSerial";
inline constexpr char NAME_TILE_STATE[] = "tileState";
inline constexpr char NAME_TILE_REASON[] = "tileReason";
inline constexpr char NAME_TILE_PROGRESS[] = "tileProgress";
inline constexpr char NAME_TILE_MESSAGE[] = "tileMessage";
inline constexpr char NAME_TILE_UNPLUGGED[] = "tileUnplugged";
inline constexpr char NAME_TILE_NEXT_STEP[] = "tileNextStep";
inline constexpr char NAME_TILE_RECORDING[] = "tileRecording";

// A tile's width: four to a row, with the window's edges, fit a 1280-pixel screen.
inline constexpr int TILE_WIDTH = 280;

// A plain-text label in the owner's font, scaled, for reading from a distance.
QLabel* ScaledLabel(QWidget* owner, const char* name, double scale, bool bold);

// One line that never asks for more width than it is given: text that does
// not fit is cut with a mark (…) where `mode` says, and said whole in the
// tooltip and to a screen reader.
class ElidedLabel final : public QLabel {
 public:
  ElidedLabel(QWidget* owner, const char* name, double scale, bool bold, Qt::TextElideMode mode);

  // `spoken` is what a screen reader hears; empty: the text.
  void SetFullText(const QString& text, const QString& spoken = QString());
  const QString& FullText() const { return m_full; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();

  Qt::TextElideMode m_mode;
  QString m_full;
};

class StationTile final : public QWidget {
  Q_OBJECT

 public:
  explicit StationTile(QWidget* parent = nullptr);

  // Shows the tile as the board has it; a tile already showing this version is left alone.
  void Show(const station::TileView& view);
  const station::TileView& View() const { return m_view; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Paint();

  station::TileView m_view;
  bool m_shown = false;
  QColor m_background;
  QColor m_border;
  ElidedLabel* m_location = nullptr;
  QLabel* m_unplugged = nullptr;
  ElidedLabel* m_serial = nullptr;
  QLabel* m_state = nullptr;
  QLabel* m_reason = nullptr;
  QProgressBar* m_bar = nullptr;
  ElidedLabel* m_message = nullptr;
  QLabel* m_nextStep = nullptr;
  ElidedLabel* m_recording = nullptr;
};

}  // namespace varnholt
