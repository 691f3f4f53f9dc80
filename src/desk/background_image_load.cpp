// The image load's thread and its one hand-off to the window's thread.
#include "desk/background_image_load.h"

#include <mutex>
#include <utility>

namespace varnholt {

LoadResult LoadImageFromFile(ImageBuffer& image, const std::string& path) { return image.LoadFile(path); }

// Outlives both sides: the thread and the posted call each hold it.
struct BackgroundImageLoad::Shared {
  std::mutex mutex;
  Mailbox* mailbox = nullptr;  // none once the load is abandoned
  bool delivered = false;            // the outcome went to `done`; the thread has finished its part
};

BackgroundImageLoad::BackgroundImageLoad(Mailbox& mailbox, Loader loader, std::string path, Done done)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->mailbox = &mailbox;
  m_thread = std::thread([shared = m_shared, loader = std::move(loader), path = std::move(path),
                          done = std::move(done)] {
    // Shared, as a posted call must be copyable; only one side uses it at a time.
    auto loaded = std::make_shared<LoadedImage>();
    loaded->path = path;
    loaded->result = loader(loaded->image, path);
    if (loaded->result.ok() && loaded->image.HasImage()) loaded->identity = IdentifyImage(loaded->image);
    // Under the lock, so that the window cannot abandon the load and let its
    // mailbox go while the outcome is being posted to it.
    std::lock_guard lock(shared->mutex);
    if (!shared->mailbox) return;
    shared->mailbox->Post([shared, loaded, done] {
      {
        std::lock_guard deliveryLock(shared->mutex);
        if (!shared->mailbox) return;  // abandoned while the call waited in the queue
        shared->delivered = true;
      }
      done(std::move(*loaded));
    });
  });
}

BackgroundImageLoad::~BackgroundImageLoad() {
  bool delivered = false;
  {
    std::lock_guard lock(m_shared->mutex);
    delivered = m_shared->delivered;
    m_shared->mailbox = nullptr;
  }
  // Delivered: the thread posted as its last act, so the join is immediate.
  // Otherwise it may still be reading; it owns all it uses, and ends alone.
  if (delivered) {
    m_thread.join();
  } else {
    m_thread.detach();
  }
}

}  // namespace varnholt
