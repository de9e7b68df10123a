/*
 * Finds and fills the operator inbox. The search returns TARVO_FEEDBACK_INBOX as given, or else
 * walks up at most six folders from a start looking for a "feedback-inbox" folder that
 * platform::folder_trusted accepts. copy_bundle_to_inbox resolves both paths and refuses an inbox
 * that is the feedback folder itself. It then creates a fresh target folder, copies the tree and
 * removes any partial copy. Every reason for a missing copy is appended to the notes, and the
 * local report.json is rewritten to include it.
 */
#include "feedback/feedback.hpp"
#include "platform/platform.hpp"

namespace tarvo {

namespace {

// How many folders the search looks in: the executable's folder and its 5 nearest ancestors.
constexpr int kInboxSearchFolders = 6;

// A path that cannot be inspected counts as not being a folder.
bool is_folder(const fs::path& path) {
  auto kind = platform::path_kind(path);
  return kind && *kind == platform::PathKind::Directory;
}

}  // namespace

std::optional<fs::path> find_operator_inbox_from(const std::optional<fs::path>& start) {
  // The variable is returned without checks here; write_feedback_bundle later drops it if it is
  // not an existing folder.
  if (auto v = platform::env_nonempty("TARVO_FEEDBACK_INBOX")) return path_from_utf8(*v);
  if (!start) return std::nullopt;
  fs::path folder = *start;
  // Starting at /opt/app/bin, it checks /opt/app/bin, /opt/app, /opt and / in turn, then stops at
  // the root.
  for (int i = 0; i < kInboxSearchFolders; ++i) {
    const fs::path candidate = folder / "feedback-inbox";
    if (is_folder(candidate) && platform::folder_trusted(candidate)) return candidate;
    // A root has no relative part, and its parent would be itself.
    if (!folder.has_relative_path()) return std::nullopt;  // the top of the tree
    fs::path parent = folder.parent_path();
    // A relative start such as "bin" has an empty parent, which also ends the walk.
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
  return std::nullopt;
}

std::optional<fs::path> find_operator_inbox() {
  return find_operator_inbox_from(platform::executable_dir());
}

// Recurses once per subfolder, creating each one before filling it; other entries are copied as
// new files. The caller removes a partial copy.
Status copy_folder_tree(const fs::path& source, const fs::path& target) {
  auto entries = platform::list_dir(source);
  if (!entries) return fail(entries.error().to_error());
  for (const platform::DirEntry& entry : *entries) {
    const fs::path from = source / path_from_utf8(entry.name);
    const fs::path to = target / path_from_utf8(entry.name);
    if (entry.is_dir()) {
      if (auto made = platform::create_dir(to); !made) return fail(made.error().to_error());
      if (auto copied = copy_folder_tree(from, to); !copied) return copied;
    } else if (auto copied = platform::copy_file_new(from, to); !copied) {
      return fail(copied.error().to_error());
    }
  }
  return {};
}

std::optional<fs::path> copy_bundle_to_inbox(const fs::path& bundle, const fs::path& inbox,
                                             const FeedbackRequest& request, const json::Value& fitted_state,
                                             uint64_t created_at, std::vector<std::string>& notes) {
  // Any note added after this point marks a failure and triggers the report rewrite below.
  const size_t notes_before = notes.size();
  std::optional<fs::path> copy;
  // The immediately invoked lambda lets each failure return early while the rewrite after it still
  // runs.
  [&] {
    // Resolved paths make the comparison below hold even when links or ".." are involved.
    auto real_bundle = platform::canonical_path(bundle);
    if (!real_bundle) {
      notes.push_back("the bundle could not be copied to the inbox because its path could not be resolved (" +
                      real_bundle.error().to_error().message() + "); it stayed local");
      return;
    }
    auto real_inbox = platform::canonical_path(inbox);
    if (!real_inbox) {
      notes.push_back(
          "the bundle could not be copied to the inbox because the inbox path could not be resolved (" +
          real_inbox.error().to_error().message() + "); it stayed local");
      return;
    }
    const fs::path name = real_bundle->filename();
    if (name.empty()) {
      notes.push_back("the bundle folder has no name; it was not copied to the inbox");
      return;
    }
    // An inbox equal to the bundle's parent would place the copy beside the original in the
    // feedback folder.
    if (*real_inbox == real_bundle->parent_path()) {
      notes.push_back("TARVO_FEEDBACK_INBOX is the feedback folder itself; the bundle stayed local");
      return;
    }
    // Tries name, name-1, …, name-999; only EEXIST moves on to the next suffix, and any other
    // error ends the copy.
    for (int i = 0; i < FEEDBACK_NAME_ATTEMPTS; ++i) {
      fs::path target_name = name;
      if (i > 0) target_name += "-" + std::to_string(i);
      const fs::path target = *real_inbox / target_name;
      auto made = platform::create_dir(target);
      if (!made && made.error().code == EEXIST) continue;
      if (!made) {
        notes.push_back("the bundle could not be copied into the inbox (" +
                        made.error().to_error().message() + "); it stayed local");
        return;
      }
      if (auto copied = copy_folder_tree(*real_bundle, target); !copied) {
        (void)platform::remove_tree(target);  // a half copy would look like a complete bundle
        notes.push_back("the bundle could not be copied into the inbox (" + copied.error().chain() +
                        "); it stayed local");
        return;
      }
      copy = target;
      return;
    }
    notes.push_back("the inbox already holds 1000 folders with this bundle's name; the bundle stayed local");
  }();
  // Rewrites the local report so that it records why the copy is missing; a failure of that write
  // is ignored.
  if (notes.size() != notes_before) {
    // The local report says why no copy exists; a failure to say so changes nothing else.
    (void)write_feedback_report(bundle, build_feedback_report(request, fitted_state, created_at, notes));
  }
  return copy;
}

}  // namespace tarvo
