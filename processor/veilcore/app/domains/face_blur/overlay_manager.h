// The overlay catalogue: the fourteen built-in pictures (three full-face, eleven wearable
// accessories with their placements), the preset and custom folders with their pictures, and the
// layer stack of a request's overlay ids.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "veilcore/app/core/shared_types.h"
#include "veilcore/app/domains/face_blur/accessory_slots.h"
#include "veilcore/app/domains/face_blur/blur_processor.h"

namespace veilcore {

// The most ids one request may name.
inline constexpr std::size_t MAX_OVERLAY_IDS = 3;

// The accessory pictures the catalogue reads from its own asset folder; they are no presets.
inline const std::set<std::string, std::less<>> BUILTIN_ACCESSORY_FILENAMES = {
    "accessory_sunglasses.png", "accessory_round_glasses.png", "accessory_aviators.png",
    "accessory_cap.png",        "accessory_beanie.png",        "accessory_cowboy_hat.png",
    "accessory_mask.png",       "accessory_respirator.png",    "accessory_bandana.png",
    "accessory_beard.png",      "accessory_mustache.png",
};

// Accessories larger than this on their longer side are reduced once, at construction.
inline constexpr int ACCESSORY_MAX_SIDE = 768;

// The picture files the folders hold, in look-up order.
inline const std::array<std::string, 3> OVERLAY_FILE_EXTENSIONS = {".png", ".jpg", ".jpeg"};

// An uploaded picture: the file name the user gave (may be empty) and a call that yields all
// its bytes, waiting for them when they arrive later.
struct OverlayUpload {
  std::string filename;
  std::function<std::string()> read;
};

// One resolved layer: its id, its picture as the catalogue holds it and where an accessory sits
// on the face (no value: the picture covers the whole region).
struct ResolvedOverlayLayer {
  OverlayId overlay_id;
  cv::Mat image;
  std::optional<AccessoryPlacement> placement;
  // The picture prepared for drawing, made once per cached picture.
  std::shared_ptr<const PreparedOverlay> prepared = nullptr;
};

// Built once per process and read by the job thread. Pictures are 8-bit BGRA with straight
// alpha on a transparent canvas. Fields are public so tests can look inside.
class OverlayManager {
 public:
  // Each folder is the argument when non-empty, else OVERLAYS_PRESETS_DIR / OVERLAYS_CUSTOM_DIR,
  // else "presets" / "custom" in OVERLAYS_DIR; both are created with their parents. A folder
  // refused for permission or on a read-only file system is skipped; any other failure to create
  // it raises OSError.
  explicit OverlayManager(const std::string& presets_dir = "", const std::string& custom_dir = "");
  virtual ~OverlayManager() = default;
  OverlayManager(const OverlayManager&) = delete;
  OverlayManager& operator=(const OverlayManager&) = delete;

  // ----- Layer resolution -----

  // The placement of a wearable built-in (the id exactly, not trimmed); none for any other id.
  std::optional<AccessoryPlacement> get_placement(const std::optional<std::string>& overlay_id) const;

  // Up to MAX_OVERLAY_IDS trimmed, non-empty ids in request order, repeats kept: from a list (or
  // one text) in `overlay_ids`, else from the older single `overlay_id`. Other values count as
  // no ids.
  static std::vector<OverlayId> normalize_overlay_ids(const Json& overlay_ids = nullptr,
                                                      const Json& overlay_id = nullptr);

  // Whether the picture can be such a layer: 8-bit samples, grey for a full-face layer only,
  // else 3 or 4 channels.
  static bool _valid_layer_image(const cv::Mat& image, const std::optional<AccessoryPlacement>& placement);

  // One exclusive full-face layer (the last full-face id requested), or one accessory per slot
  // in slot order (the later id wins its slot). Empty when nothing is requested or any id the
  // result needs has no valid picture: the renderer then hides the region with its plain blur.
  virtual std::vector<ResolvedOverlayLayer> resolve_layers(const Json& overlay_ids = nullptr,
                                                           const Json& overlay_id = nullptr);

  // ----- Look-up and the custom library -----

  // The picture of an id as read (any channel count; 16-bit samples brought to 8 bits), cached
  // under the id: "preset_<name>" and bare names from the presets folder, "custom_<stem>" from
  // the user folders. Empty when the id is empty or names no readable file (then tried again
  // next time).
  cv::Mat get_overlay(const std::optional<std::string>& overlay_id);

  // The built-in records, then {"id": "preset_<stem>", "name", "type": "preset"} per picture of
  // the presets folder in listing order (accessory files left out).
  Json list_presets() const;

  // {"id": "custom_<stem>", "name", "preview_url", "type": "custom"} per picture of one user's
  // folder, or of every user's when `user_id` is empty.
  Json list_custom(const std::optional<std::string>& user_id = std::nullopt) const;

  // Stores the upload in the user's folder under a new random stem (its extension when it is
  // one of the three in any case, else ".png") and returns its id. `name` is not stored.
  // ValueError "Invalid image file" for bytes that do not decode; the file is written only
  // whole, else "Failed to save overlay image".
  std::string save_custom_overlay(const OverlayUpload& file, const std::string& name,
                                  const std::string& user_id = "default");

  // Deletes the file of a "custom_" id (the first user's match) and forgets its picture.
  bool delete_custom_overlay(const std::string& overlay_id);

  // Forgets every cached picture but the built-ins.
  void clear_cache();

  // The drawing form of a picture `get_overlay` just handed out under `overlay_id`.
  std::shared_ptr<const PreparedOverlay> _prepared_layer(const OverlayId& overlay_id, const cv::Mat& image);

  // The file of a preset name / a custom stem. A name that is not one path component names no
  // file; after the exact lower-case extension, the same stem with the extension in another
  // case counts. A missing or unlistable folder finds nothing.
  std::optional<std::filesystem::path> _find_preset_file(const std::string& name) const;
  std::optional<std::filesystem::path> _find_custom_file(const std::string& overlay_id) const;

  // Fills the cache with the built-ins, then `_builtin_placements` and `_builtin_meta`; run once,
  // by the constructor.
  void _register_builtins();

  // OVERLAYS_DIR/presets/<filename> when it holds a 4-channel picture (16-bit samples brought to
  // 8 bits), else what `fallback` draws. Never the instance's presets folder, so a moved presets
  // folder changes no built-in.
  static cv::Mat _load_accessory(const std::string& filename, const std::function<cv::Mat()>& fallback);

  // A BGRA picture whose longer side exceeds ACCESSORY_MAX_SIDE, reduced to it on premultiplied
  // colour with area interpolation; any other picture unchanged.
  static cv::Mat _reduced_accessory(const cv::Mat& image);

  // 16-bit samples divided by 257 with the fraction dropped (65535 gives 255), so pictures from
  // 16-bit files composite on the 0..255 scale; other pictures unchanged.
  static cv::Mat _with_8_bit_samples(const cv::Mat& image);

  // The built-in drawings: a new zeroed CV_8UC4 canvas each call, shapes placed at fractions of
  // the canvas truncated to whole pixels.
  static cv::Mat _make_smiley(int size = 128);
  static cv::Mat _make_anonymous(int size = 128);
  static cv::Mat _make_redact(int size = 128);
  static cv::Mat _make_sunglasses(int width = 512, int height = 172);
  static cv::Mat _make_round_glasses(int width = 512, int height = 172);
  static cv::Mat _make_aviators(int width = 512, int height = 172);
  static cv::Mat _make_cap(int width = 512, int height = 250);
  static cv::Mat _make_beanie(int width = 458, int height = 424);
  static cv::Mat _make_cowboy_hat(int width = 458, int height = 424);
  static cv::Mat _make_mask(int width = 512, int height = 350);
  static cv::Mat _make_respirator(int width = 512, int height = 250);
  static cv::Mat _make_bandana(int width = 512, int height = 250);

  std::filesystem::path presets_dir;
  std::filesystem::path custom_dir;
  // Every picture the catalogue holds, keyed by id; guarded by `_cache_mutex`. Look-ups hand out
  // the cached cv::Mat itself (shared pixels), which nobody writes into.
  std::map<OverlayId, cv::Mat, std::less<>> _overlay_cache;
  // The drawing form of cached pictures that were resolved as layers; leaves with the picture.
  std::map<OverlayId, std::shared_ptr<const PreparedOverlay>, std::less<>> _prepared_cache;
  mutable std::mutex _cache_mutex;
  // The fourteen built-ins in listing order, each {"id", "name", "type": "builtin"}.
  Json _builtin_meta = Json::array();
  // The eleven wearable built-ins.
  std::map<OverlayId, AccessoryPlacement, std::less<>> _builtin_placements;
};

// The process-wide catalogue, built on first use (after start-up's asset bootstrap has set the
// folder variables). A construction failure reaches that caller and is tried again next time.
OverlayManager& overlay_manager();

}  // namespace veilcore
