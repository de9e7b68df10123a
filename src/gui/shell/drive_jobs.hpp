// The drive jobs: the holder probe, the eject and the reading of the volume list. The probe and the eject
// share the one drive channel (starting either drops the receiver of the other); the volume list is read on
// a job thread of its own so a network volume that no longer answers never stalls the window.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "drives/drives.hpp"
#include "gui/shell/app_state.hpp"
#include "gui/ui/ui.hpp"

namespace tarvo {

// ---- launchers (window thread) ----

// Starts the holder probe of `letter`: `drive_activity` := "asking Tarvo about {}:", the activity line
// "asking Tarvo what is holding {}: …", a new drive channel. Never refuses.
void start_holder_probe(AppState& state, char letter, const ui::Context& ctx);

// Starts the eject of `letter` (never forced): `drive_activity` := "ejecting {}:", the activity line
// "ejecting {}: …", a new drive channel. Never refuses.
void start_eject(AppState& state, char letter, const ui::Context& ctx);

// Reads the volume list on a job thread; `drive_list` is replaced when it arrives (take_drive_event). A
// read already under way is dropped for the new one.
void start_volume_refresh(AppState& state, const ui::Context& ctx);

// ---- bodies (job threads) ----

void run_holder_probe_job(JobSender<DriveEvent> sender, char letter, ui::Context ctx);
void run_eject_job(JobSender<DriveEvent> sender, char letter, ui::Context ctx);
void run_volume_list_job(JobSender<std::vector<platform::VolumeInfo>> sender, ui::Context ctx);

// The eject event of an eject outcome: the letter and the verdict, then each step line indented by four
// blanks; `failed` unless the letter was verified gone. A refusal or a failed step is the whole message.
DriveEject eject_event(const std::expected<EjectReport, std::string>& outcome, char letter);

// ---- test seam ----

using ProbeEngine = std::function<std::expected<std::string, std::string>(char letter)>;
using EjectEngine = std::function<std::expected<EjectReport, std::string>(char letter, bool force)>;
using VolumeLister = std::function<std::vector<platform::VolumeInfo>()>;

// Replaces what the drive jobs call while it lives; an empty function keeps the real one.
class DriveEnginesOverride {
 public:
  DriveEnginesOverride(ProbeEngine probe, EjectEngine eject, VolumeLister lister = {});
  ~DriveEnginesOverride();
  DriveEnginesOverride(const DriveEnginesOverride&) = delete;
  DriveEnginesOverride& operator=(const DriveEnginesOverride&) = delete;
};

}  // namespace tarvo
