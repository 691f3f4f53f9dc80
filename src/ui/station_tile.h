// One machine on the station window: its place, serial number, state,
// reason, progress and last message, readable from across a room.
#pragma once

#include <QColor>
#include <QWidget>

#include "station/station_board.h"

class QLabel;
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

// A plain-text label in the owner's font, scaled, for reading from a distance.
QLabel* ScaledLabel(QWidget* owner, const char* name, double scale, bool bold);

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
  QLabel* m_location = nullptr;
  QLabel* m_serial = nullptr;
  QLabel* m_state = nullptr;
  QLabel* m_reason = nullptr;
  QProgressBar* m_bar = nullptr;
  QLabel* m_message = nullptr;
};

}  // namespace varnholt
