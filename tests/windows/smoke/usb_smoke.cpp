// Lists USB devices through libusb, to show the cross-built library loads and works under Wine.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  // Lets the runner's test see that an exit status comes back through Wine.
  if (argc == 3 && std::string_view(argv[1]) == "--exit") return std::atoi(argv[2]);

  libusb_context* context = nullptr;
  if (int status = libusb_init(&context); status != 0) {
    std::fprintf(stderr, "libusb_init: %s\n", libusb_error_name(status));
    return 1;
  }
  libusb_device** devices = nullptr;
  const ssize_t count = libusb_get_device_list(context, &devices);
  if (count < 0) {
    std::fprintf(stderr, "libusb_get_device_list: %s\n", libusb_error_name(static_cast<int>(count)));
    libusb_exit(context);
    return 1;
  }
  std::printf("libusb devices: %zd\n", count);
  libusb_free_device_list(devices, 1);
  libusb_exit(context);
  return 0;
}
