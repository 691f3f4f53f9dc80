// Takes the Windows window's pictures for docs/: mid-update, the failure box and the About box, as PNG files.
// Usage (under scripts/wine-gui-run with a virtual desktop): window_screenshots OUTDIR
#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "files/native_path.h"
#include "resources/dialog_templates.h"
#include "win32/window_driver.h"

namespace {

using namespace varnholt;
using namespace varnholt::test;

// Drives the program through one failing update and its About box, saving a picture at three
// points. Shoot copies a window's rectangle off the screen and writes it as a PNG, built by hand
// from zlib's compression and checksum with PutChunk and PutBigEndian. The steps in main depend on
// their order: each box must be closed before the next is awaited, because the driver takes
// whichever box it finds. The first step that fails ends the run with status 1.
void PutBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The length counts the data alone, while the checksum covers type and data. The 13 bytes of IHDR
// give a length of 00 00 00 0D, and IEND has length 0 but still carries a checksum. The type must
// be exactly four characters.
void PutChunk(std::string& out, const char* type, const std::string& data) {
  PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  PutBigEndian(out, static_cast<std::uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The window as the screen shows it, frame and title bar included (Wine's
// virtual desktop draws them), as an 8-bit RGB PNG.
bool Shoot(HWND window, const std::string& path) {
  // Has the window, its frame and its children repainted before the pixels are copied.
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  RECT r{};
  GetWindowRect(window, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  // Also catches a failed GetWindowRect, as the rectangle starts out as zeros.
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  // The negative height puts the top row first, the order PNG wants, and 32 bits a pixel leave no
  // padding between rows.
  info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Copies from the screen, so anything lying over the window would be in the picture.
  const bool copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  // GDI may batch its drawing, so it has to finish before the bitmap's memory is read directly.
  GdiFlush();

  std::string rows;
  const auto* pixels = static_cast<const std::uint8_t*>(bits);
  for (int y = 0; copied && y < height; ++y) {
    rows.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      // Pixels lie in memory as blue, green, red and an unused byte, and PNG wants red first. At
      // width 100, x = 2 and y = 1 the offset is (100 + 2) * 4 = 408.
      const std::uint8_t* bgra = pixels + (static_cast<std::size_t>(y) * width + x) * 4;
      rows += {static_cast<char>(bgra[2]), static_cast<char>(bgra[1]), static_cast<char>(bgra[0])};
    }
  }
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  if (!copied) return false;

  // The worst-case size, so the buffer cannot be too small; compress2 then replaces it with the
  // size really used.
  uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), 9) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);
  std::string header;
  PutBigEndian(header, static_cast<std::uint32_t>(width));
  PutBigEndian(header, static_cast<std::uint32_t>(height));
  header += {8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, no filter choice, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  PutChunk(png, "IHDR", header);
  PutChunk(png, "IDAT", packed);
  PutChunk(png, "IEND", "");
  std::ofstream out(files::PathOf(path), std::ios::binary);
  out << png;
  // Flushing first lets a write error show in the stream's state before it is returned.
  return static_cast<bool>(out.flush());
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "window_screenshots: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: window_screenshots OUTDIR");
  // Must come before any window is measured, or display scaling could make the rectangle differ
  // from the screen's real pixels.
  if (!MeasureInScreenPixels()) return Fail("cannot measure in the screen's pixels");
  const std::string out = argv[1];
  const char* state = std::getenv("LOCALAPPDATA");
  if (!state) return Fail("LOCALAPPDATA names no state folder");

  // A silent machine: the update stays in its transfer long enough to be seen, then fails.
  RunningWindow app({"--emulate", SourceFile("tests/recording/kernel_recordings/silent_from_a_data_frame.jsonl.gz"),
                     SourceFile("tests/recording/kernel_recordings/image.KVF")},
                    files::PathOf(state));
  HWND main = app.WaitForMain();
  if (!main || !WaitUntil([&] { return app.IsEnabled(IDC_UPDATE); })) return Fail("the window never got ready");
  app.Click(IDC_UPDATE);
  // Waits for the sent length to change from "0", so that the picture shows a transfer under way.
  if (!WaitUntil([&] { return app.ControlText(IDC_SEND_LENGTH) != "0"; })) return Fail("the update never sent");
  if (!Shoot(main, out + "/windows-main-window-updating.png")) return Fail("no picture of the update");

  HWND failure = app.WaitForBox();
  if (!failure || !Shoot(failure, out + "/windows-update-failed-box.png")) return Fail("no picture of the failure");
  RunningWindow::Answer(failure, IDOK);
  // Without this wait, WaitForBox below could return the failure box while it is still closing.
  if (!app.WaitForNoBox()) return Fail("the failure box stayed");

  PostMessageW(main, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
  HWND about = app.WaitForBox();
  if (!about || !Shoot(about, out + "/windows-about-box.png")) return Fail("no picture of the About box");
  RunningWindow::Answer(about, IDOK);
  if (!app.WaitForNoBox()) return Fail("the About box stayed");
  app.Click(IDC_EXIT);
  // Any exit status counts as success here; only a program that does not end in time fails.
  return app.WaitForExit() ? 0 : Fail("the window did not end");
}
