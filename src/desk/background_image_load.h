// Reads and identifies an image on a thread of its own, so that a window's
// thread never waits for a disk or a hash, and hands the outcome back to
// the window's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "image/image_buffer.h"
#include "image/image_identity.h"
#include "desk/mailbox.h"

namespace varnholt {

// What a load found. The image is a buffer of its own: the window's image
// is touched only on the window's thread, when it takes this one over.
struct LoadedImage {
  std::string path;
  LoadResult result;
  ImageBuffer image;       // the new image when result.ok()
  ImageIdentity identity;  // of image, when it holds one
};

// The loader the windows use outside tests: ImageBuffer::LoadFile.
LoadResult LoadImageFromFile(ImageBuffer& image, const std::string& path);

class BackgroundImageLoad {
 public:
  // Called on the load's thread with an empty buffer, as ImageBuffer::LoadFile.
  using Loader = std::function<LoadResult(ImageBuffer& image, const std::string& path)>;
  using Done = std::function<void(LoadedImage loaded)>;

  // Starts at once. `done` runs once on the mailbox's thread, unless this
  // object is destroyed first; it may destroy this object.
  BackgroundImageLoad(Mailbox& mailbox, Loader loader, std::string path, Done done);
  // A load still under way is abandoned: its outcome is dropped and its
  // thread ends on its own once the read and the hash are done, touching
  // nothing of the window meanwhile. Never waits for it.
  ~BackgroundImageLoad();

  BackgroundImageLoad(const BackgroundImageLoad&) = delete;
  BackgroundImageLoad& operator=(const BackgroundImageLoad&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace varnholt
