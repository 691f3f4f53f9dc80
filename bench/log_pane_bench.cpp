// Cost of one log line in the main window as the log grows: AppendLogLine and
// ReplaceFirstLogLine must not slow down when a result phase logs 100,000 lines.
// Run: build/bin/log_pane_bench (offscreen unless QT_QPA_PLATFORM says otherwise).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QString>

#include <memory>
#include <string>

#include "support/scripted_link.h"
#include "ui/4630ROMLOADDlg.h"

namespace {

constexpr char LINE[] = "writing sector 0x0001F000 of the flash";

// A shown window with `lines` log lines already in its pane.
std::unique_ptr<varnholt::CMy4630ROMLOADDlg> WindowWithLog(std::int64_t lines) {
  auto link = std::make_unique<varnholt::test::ScriptedLink>();
  link->AddDevice("bench");
  auto window = std::make_unique<varnholt::CMy4630ROMLOADDlg>(std::move(link));
  window->SetMessageSink([](QWidget*, const QString&) {});
  window->show();
  for (std::int64_t i = 0; i < lines; ++i) window->AppendLogLine(LINE);
  QCoreApplication::processEvents();
  return window;
}

void BM_AppendLogLine(benchmark::State& state) {
  auto window = WindowWithLog(state.range(0));
  for (auto _ : state) window->AppendLogLine(LINE);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendLogLine)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ReplaceFirstLogLine(benchmark::State& state) {
  auto window = WindowWithLog(state.range(0));
  std::uint32_t pack = 0;
  for (auto _ : state) {
    window->ReplaceFirstLogLine("Programming...42% Done,Pack:" + std::to_string(pack++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplaceFirstLogLine)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

// A tick's worth of lines and then one repaint, as the timer loop sees it.
void BM_AppendThenRepaint(benchmark::State& state) {
  auto window = WindowWithLog(state.range(0));
  for (auto _ : state) {
    window->AppendLogLine(LINE);
    window->repaint();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendThenRepaint)->Arg(10)->Arg(100000);

// For contrast: rebuilding the whole text for every line, which the pane avoids.
void BM_RebuildWholeText(benchmark::State& state) {
  QPlainTextEdit pane;
  QString text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += QLatin1String(LINE) + '\n';
  pane.setPlainText(text);
  for (auto _ : state) {
    text += QLatin1String(LINE) + '\n';
    pane.setPlainText(text);
  }
}
BENCHMARK(BM_RebuildWholeText)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
