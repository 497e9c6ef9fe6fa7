// zor-panel: the device's front panel, live, in a terminal. The display is read from the device
// row by row and drawn with block characters; the keys of ZorTester's keypad simulation press the
// device's keys and turn its encoder. --once prints the display once, --png writes it as a picture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "device.h"
#include "interruption.h"
#include "panel_keys.h"
#include "panel_view.h"
#include "png_image.h"
#include "refresh_plan.h"
#include "visible_text.h"

namespace {

using namespace zorpanel;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSlot = 0;
constexpr int kBadCommandLine = 2;
constexpr int kDeviceFailed = 1;

constexpr char kUsage[] =
    "Usage: zor-panel PORT [--once] [--png FILE] [--cells half|quadrant|braille] [--scale N] [--timing]\n"
    "  PORT: a COM port number (1 to 255), a device such as /dev/ttyUSB0, or rfc2217://HOST:PORT\n"
    "  --once        print the display once as text and end\n"
    "  --png FILE    write the display as a PNG picture and end (with --once: both)\n"
    "  --cells KIND  characters for the pixels (default: the finest that fits the terminal;\n"
    "                half blocks with --once)\n"
    "  --scale N     picture pixels per display pixel in the PNG, 1 to 16 (default 4)\n"
    "  --timing      at the end, the time from a key to the display read again after it\n"
    "Keys: arrows and Enter press the keypad, Space the encoder's button, Page Up/Down turn the\n"
    "encoder (with Ctrl ten detents, with Alt a hundred); s saves a snapshot (PNG and text); q or Esc ends.\n";

struct Options {
  std::string port;
  bool once = false;
  std::string png;
  std::optional<CellKind> cells;
  int scale = 4;
  bool timing = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--once") {
      options.once = true;
    } else if (argument == "--timing") {
      options.timing = true;
    } else if (argument == "--png" && has_value) {
      options.png = argv[++i];
    } else if (argument == "--cells" && has_value) {
      options.cells = ParseCellKind(argv[++i]);
      if (!options.cells) return std::nullopt;
    } else if (argument == "--scale" && has_value) {
      const std::string value = argv[++i];
      if (value.empty() || value.size() > 2 || value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      options.scale = std::stoi(value);
      if (options.scale < 1 || options.scale > kLargestPngScale) return std::nullopt;
    } else if (argument.rfind("--", 0) != 0 && options.port.empty()) {
      options.port = argument;
    } else {
      return std::nullopt;
    }
  }
  if (options.port.empty()) return std::nullopt;
  return options;
}

bool WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return static_cast<bool>(file);
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The display with the channels and the interlock, as --once prints it and a snapshot keeps it.
std::string TextOf(const PanelState& state, CellKind kind) {
  return Joined(LayOut(state, kind, FramedColumns(kind), false));
}

// Everything once: the display whole, then the channels and the interlock.
bool ReadEverything(Device& device, PanelState& state) {
  bool read = device.ReadChannelCount(state) && device.ReadDisplay(state) && device.ReadInterlock(state);
  for (unsigned channel = 0; read && channel < state.channels.size(); ++channel) {
    read = device.ReadChannel(channel, state);
  }
  return read;
}

int RunOnce(Device& device, const Options& options) {
  PanelState state;
  if (!ReadEverything(device, state)) {
    std::fprintf(stderr, "zor-panel: %s\n", state.last_error.c_str());
    return kDeviceFailed;
  }
  if (!options.png.empty() && !WriteFile(options.png, EncodePng(state.display, options.scale))) {
    std::fprintf(stderr, "zor-panel: cannot write %s\n", options.png.c_str());
    return kDeviceFailed;
  }
  if (options.once) std::fputs(TextOf(state, options.cells.value_or(CellKind::HalfBlocks)).c_str(), stdout);
  return 0;
}

// A snapshot beside the program's working folder: zor-panel-YYYYMMDD-HHMMSS.png and .txt.
std::string SaveSnapshot(const PanelState& state, int scale) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stem[64];
  std::strftime(stem, sizeof stem, "zor-panel-%Y%m%d-%H%M%S", &local);
  const std::string png = std::string(stem) + ".png", text = std::string(stem) + ".txt";
  if (!WriteFile(png, EncodePng(state.display, scale)) || !WriteFile(text, TextOf(state, CellKind::HalfBlocks))) {
    return "Snapshot not saved: cannot write " + png;
  }
  return "Saved " + png + " and " + text;
}

// The screen as drawn last, so that only the lines that changed are written again.
class ScreenPainter {
 public:
  ScreenPainter(zortester::Console& console, std::optional<CellKind> cells) : console_(console), cells_(cells) {}

  void Paint(const PanelState& state) {
    const int columns = console_.Columns(), rows = console_.Rows();
    if (console_.ScreenLost() || columns != columns_ || rows != rows_) {
      Forget();
      columns_ = columns;
      rows_ = rows;
    }
    const auto status_rows = static_cast<int>(StatusLines(state, columns).size()) + 1;
    const CellKind kind = cells_.value_or(KindThatFits(columns, rows - status_rows));
    const std::optional<std::string> too_small = TooSmallLine(state, columns, rows);
    std::vector<std::string> lines =
        too_small ? std::vector<std::string>{*too_small} : LayOut(state, kind, columns, true);
    lines.resize(std::max(lines.size(), drawn_.size()));  // lines no longer there are cleared
    lines.resize(std::min<std::size_t>(lines.size(), static_cast<std::size_t>(std::max(rows, 1))));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i < drawn_.size() && drawn_[i] == lines[i]) continue;
      console_.PlaceCursor(1, static_cast<int>(i) + 1);
      console_.WriteDirect(lines[i]);
      console_.ClearToEndOfLine();
    }
    drawn_ = std::move(lines);
  }

  // The screen was cleared or changed its size: draw everything again, on a blank screen.
  void Forget() {
    for (std::size_t i = 0; i < drawn_.size(); ++i) {
      console_.PlaceCursor(1, static_cast<int>(i) + 1);
      console_.ClearToEndOfLine();
    }
    drawn_.clear();
  }

 private:
  zortester::Console& console_;
  std::optional<CellKind> cells_;
  std::vector<std::string> drawn_;
  int columns_ = 0, rows_ = 0;
};

// Times from a key to the first row that it changed on the screen, and to the whole display read
// again after it, in milliseconds.
class KeyTimes {
 public:
  explicit KeyTimes(bool kept) : kept_(kept) {}

  void KeySent() {
    if (!kept_) return;  // nothing grows unless asked for
    if (!waiting_whole_) since_ = Clock::now();
    waiting_whole_ = waiting_change_ = true;
  }
  void RowRead(bool changed, bool whole) {
    if (changed && waiting_change_) {
      waiting_change_ = false;
      first_change_.push_back(Since());
    }
    if (whole && waiting_whole_) {
      waiting_whole_ = waiting_change_ = false;
      whole_.push_back(Since());
    }
  }
  void Print() {
    Print("key to first change shown", first_change_);
    Print("key to display read again", whole_);
  }

 private:
  double Since() const { return std::chrono::duration<double, std::milli>(Clock::now() - since_).count(); }

  static void Print(const char* what, std::vector<double>& samples) {
    if (samples.empty()) {
      std::fprintf(stderr, "%s: no keys\n", what);
      return;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
      return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(samples.size())))];
    };
    std::fprintf(stderr, "%s: %zu keys, median %.1f ms, 99th percentile %.1f ms, longest %.1f ms\n", what,
                 samples.size(), at(0.5), at(0.99), samples.back());
  }

  bool kept_;
  bool waiting_whole_ = false, waiting_change_ = false;
  Clock::time_point since_;
  std::vector<double> first_change_, whole_;
};

struct LiveRun {
  Device& device;
  const Options& options;
  zortester::Console& console;
  PanelState state;
  KeyTimes times;
};

// The keys that have come; false when one of them ends the panel.
bool TakeKeys(LiveRun& run, RefreshPlan& plan) {
  while (run.console.KeyWaiting()) {
    const int key = run.console.ReadKey();
    if (key == zortester::kEscKey || key == 'q' || key == 'Q') return false;
    if (key == 's' || key == 'S') {
      run.state.notice = SaveSnapshot(run.state, run.options.scale);
    } else if (const zortester::KeyAction* action = zortester::FindKeyAction(key)) {
      run.device.Send(*action, run.state);
      run.times.KeySent();
      plan.KeyPressed();
    }
  }
  return true;
}

// What a read of a row found: a change, the last row of the first round after a key.
struct RowFound {
  bool changed = false;
  bool whole = false;
};

RowFound RunJob(LiveRun& run, RefreshPlan& plan) {
  const RefreshPlan::Job job = plan.Next();
  switch (job.kind) {
    case RefreshPlan::Job::Kind::Row: {
      bool changed = false;
      const bool read = run.device.ReadRow(job.index, run.state, changed);
      return {read && changed, plan.RowRead(job.index, read && changed)};
    }
    case RefreshPlan::Job::Kind::Interlock:
      run.device.ReadInterlock(run.state);
      break;
    case RefreshPlan::Job::Kind::Channel:
      run.device.ReadChannel(static_cast<unsigned>(job.index), run.state);
      break;
  }
  return {};
}

int RunLive(Device& device, const Options& options) {
  const auto console = zortester::OpenConsole();
  if (console->Columns() == 0) {
    std::fputs("zor-panel: the live panel needs a terminal for its input and output (--once prints the display)\n",
               stderr);
    return kBadCommandLine;
  }
  LiveRun run{device, options, *console, {}, KeyTimes(options.timing)};
  device.ReadChannelCount(run.state);
  RefreshPlan plan(static_cast<unsigned>(run.state.channels.size()));
  console->BeginFullScreen();
  ScreenPainter painter(*console, options.cells);
  while (!zortester::Interrupted() && TakeKeys(run, plan)) {
    const RowFound found = RunJob(run, plan);
    painter.Paint(run.state);
    run.times.RowRead(found.changed, found.whole);
  }
  console->EndFullScreen();
  // The panel cannot take the menu out of its edit mode safely (it does not read the mode back),
  // so it says where it leaves it.
  if (device.MenuInEditMode()) {
    std::fputs("zor-panel: the device's menu is left in its edit mode (Enter ends it)\n", stdout);
  }
  if (options.timing) run.times.Print();
  return zortester::Interrupted() ? zortester::InterruptionStatus() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kBadCommandLine;
  }
  Device device(kSlot);
  std::string error;
  if (!device.Open(options->port, error)) {
    // The port's name as given, but never a control byte to the terminal.
    std::fprintf(stderr, "zor-panel: cannot open %s: %s\n", zortester::VisibleText(options->port).c_str(),
                 error.c_str());
    return kDeviceFailed;
  }
  if (options->once || !options->png.empty()) return RunOnce(device, *options);
  return RunLive(device, *options);
}
