// Starts a program and reports how long its first window took to be mapped
// and then painted, and the program's peak resident set size.
//
//   window_watch PROGRAM [ARGUMENTS...]
//
// Prints "mapped_ms painted_ms peak_rss_kib". Painted means that a pixel
// inside the window no longer shows what the screen showed there before:
// the window is created without a background, so until the program paints,
// X leaves the old pixels in place. The peak RSS is the one wait4() reports,
// the same figure as /usr/bin/time -v's "Maximum resident set size".
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

template <typename Reply>
using owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The pixels of a rectangle of `where`, 32 bits each.
std::vector<std::uint32_t> pixels(xcb_connection_t* x, xcb_drawable_t where, int16_t left,
                                  int16_t top, uint16_t width, uint16_t height) {
  owned<xcb_get_image_reply_t> image(
      xcb_get_image_reply(
          x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, where, left, top, width, height, ~0U),
          nullptr),
      &std::free);
  std::vector<std::uint32_t> values;
  if (image && xcb_get_image_data_length(image.get()) >= 4 * width * height) {
    values.resize(std::size_t{width} * height);
    std::memcpy(values.data(), xcb_get_image_data(image.get()), 4 * values.size());
  }
  return values;
}

// The first top-level window that is viewable, if any.
std::optional<xcb_window_t> viewable_window(xcb_connection_t* x, xcb_window_t root) {
  owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr),
                                     &std::free);
  if (!tree) {
    return std::nullopt;
  }
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    owned<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, children[i]), nullptr),
        &std::free);
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
      return children[i];
    }
  }
  return std::nullopt;
}

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_watch PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) {
    std::fprintf(stderr, "window_watch: no X display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  if (viewable_window(x, root)) {
    std::fprintf(stderr, "window_watch: a window is already on the screen\n");
    return 1;
  }

  // What the screen shows before the window is there, to tell later when
  // the program has painted over it.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  const auto screen_before =
      pixels(x, root, 0, 0, screen->width_in_pixels, screen->height_in_pixels);

  const auto start = steady::now();
  pid_t child = 0;
  if (posix_spawnp(&child, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::perror("window_watch: spawn");
    return 1;
  }
  double mapped = -1;
  double painted = -1;
  std::optional<std::uint32_t> before;
  constexpr int16_t probe_x = 4;
  constexpr int16_t probe_y = 495;
  const auto give_up = start + std::chrono::seconds(20);
  while (painted < 0 && steady::now() < give_up) {
    if (const auto window = viewable_window(x, root)) {
      if (mapped < 0) {
        mapped = ms_since(start);
        owned<xcb_translate_coordinates_reply_t> at(
            xcb_translate_coordinates_reply(
                x, xcb_translate_coordinates(x, *window, root, probe_x, probe_y), nullptr),
            &std::free);
        if (at && at->dst_x >= 0 && at->dst_y >= 0 && at->dst_x < screen->width_in_pixels &&
            at->dst_y < screen->height_in_pixels && !screen_before.empty()) {
          before = screen_before[std::size_t(at->dst_y) * screen->width_in_pixels + at->dst_x];
        }
      }
      const auto now = pixels(x, *window, probe_x, probe_y, 1, 1);
      if (!now.empty() && before && now[0] != *before) {
        painted = ms_since(start);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Let start-up finish its allocations before the peak is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(child, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  xcb_disconnect(x);
  if (painted < 0) {
    std::fprintf(stderr, "window_watch: no painted window within 20 s\n");
    return 1;
  }
  std::printf("%.1f %.1f %ld\n", mapped, painted, usage.ru_maxrss);
  return 0;
}
