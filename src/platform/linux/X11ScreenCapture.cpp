#include "platform/linux/X11ScreenCapture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>

#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace orvessa {

namespace {

constexpr int bytesPerPixel = 4;

std::string displayName(const std::string& display) {
  if (!display.empty()) return display;
  const char* fromEnvironment = std::getenv("DISPLAY");
  return fromEnvironment ? fromEnvironment : "";
}

// Whether the screen's pixels are 32 bits in memory order B, G, R, X: what the converter takes.
std::optional<std::string> unsupportedLayout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return std::string("the display sends its pixels most significant byte first");
  }
  bool thirtyTwoBits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == screen->root_depth) thirtyTwoBits = formats.data->bits_per_pixel == 32;
  }
  if (!thirtyTwoBits) {
    return "the display's depth " + std::to_string(screen->root_depth) + " is not held in 32-bit pixels";
  }
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id != screen->root_visual) continue;
      if (visuals.data->red_mask == 0xFF0000 && visuals.data->green_mask == 0xFF00 &&
          visuals.data->blue_mask == 0xFF) {
        return std::nullopt;
      }
      return std::string("the display's colours are not 8-bit red, green and blue");
    }
  }
  return std::string("the display's root visual is not listed");
}

}  // namespace

struct X11ScreenCapture::Impl {
  std::string name;
  int screenNumber = 0;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  int width = 0;
  int height = 0;
  // Shared memory, when the server can reach ours.
  bool shared = false;
  xcb_shm_seg_t segment = 0;
  void* memory = nullptr;
  // Without it, the last image reply (its pixels are handed out).
  xcb_get_image_reply_t* lastReply = nullptr;

  ~Impl() {
    std::free(lastReply);
    if (shared) xcb_shm_detach(connection, segment);
    if (memory) shmdt(memory);
    if (connection) xcb_disconnect(connection);
  }

  bool attachSharedMemory() {
    const auto* extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (extension == nullptr || !extension->present) return false;
    const std::size_t size = static_cast<std::size_t>(width) * height * bytesPerPixel;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      memory = nullptr;
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment = xcb_generate_id(connection);
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0));
    // Marked for removal now that both ends are attached: it goes when both let go, also when
    // this process is killed.
    shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
      std::free(error);
      shmdt(memory);
      memory = nullptr;
      return false;
    }
    shared = true;
    return true;
  }
};

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

std::unique_ptr<X11ScreenCapture> X11ScreenCapture::open(const std::string& display,
                                                         std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->name = displayName(display);
  if (impl->name.empty()) {
    error = "no X11 display to capture: DISPLAY is not set";
    return nullptr;
  }
  impl->connection = xcb_connect(impl->name.c_str(), &impl->screenNumber);
  if (xcb_connection_has_error(impl->connection)) {
    error = "cannot open the X11 display " + impl->name;
    return nullptr;
  }
  const xcb_setup_t* setup = xcb_get_setup(impl->connection);
  xcb_screen_t* screen = nullptr;
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; screens.rem; ++i, xcb_screen_next(&screens)) {
    if (i == impl->screenNumber) screen = screens.data;
  }
  if (screen == nullptr) {
    error = "the X11 display " + impl->name + " has no screen " + std::to_string(impl->screenNumber);
    return nullptr;
  }
  if (auto problem = unsupportedLayout(setup, screen)) {
    error = "cannot capture the X11 display " + impl->name + ": " + *problem;
    return nullptr;
  }
  impl->root = screen->root;
  impl->width = screen->width_in_pixels;
  impl->height = screen->height_in_pixels;
  impl->attachSharedMemory();
  return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(impl)));
}

std::optional<X11ScreenCapture::Picture> X11ScreenCapture::capture(std::string& error) {
  Impl& s = *impl_;
  xcb_generic_error_t* failure = nullptr;
  Picture picture;
  picture.width = s.width;
  picture.height = s.height;
  picture.stride = s.width * bytesPerPixel;
  const auto w = static_cast<std::uint16_t>(s.width);
  const auto h = static_cast<std::uint16_t>(s.height);
  if (s.shared) {
    auto* reply = xcb_shm_get_image_reply(
        s.connection,
        xcb_shm_get_image(s.connection, s.root, 0, 0, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          s.segment, 0),
        &failure);
    if (reply != nullptr) picture.pixels = static_cast<const std::uint8_t*>(s.memory);
    std::free(reply);
  } else {
    std::free(s.lastReply);
    s.lastReply = xcb_get_image_reply(
        s.connection,
        xcb_get_image(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.root, 0, 0, w, h, ~0u), &failure);
    if (s.lastReply != nullptr &&
        xcb_get_image_data_length(s.lastReply) >= picture.stride * s.height) {
      picture.pixels = xcb_get_image_data(s.lastReply);
    }
  }
  if (picture.pixels == nullptr) {
    if (xcb_connection_has_error(s.connection)) {
      error = "the X11 display " + s.name + " went away";
    } else {
      error = "the X11 display " + s.name + " refused to give its screen" +
              (failure ? " (X error " + std::to_string(failure->error_code) + ")" : std::string()) +
              "; did it change size?";
    }
    std::free(failure);
    return std::nullopt;
  }
  return picture;
}

int X11ScreenCapture::width() const { return impl_->width; }
int X11ScreenCapture::height() const { return impl_->height; }

std::string X11ScreenCapture::description() const {
  return "X11 display " + impl_->name + ", screen " + std::to_string(impl_->screenNumber) + ", " +
         std::to_string(impl_->width) + "x" + std::to_string(impl_->height) +
         (impl_->shared ? " (MIT-SHM)" : " (without shared memory: slower)");
}

}  // namespace orvessa
