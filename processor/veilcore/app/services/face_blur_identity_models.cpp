// The frame engine's identity models: ArcFace, FastReID, the staff galleries and the identity
// registries, loaded on first need, and the check that a job blurring staff has its staff.
#include <algorithm>
#include <exception>
#include <filesystem>

#include "system/errors.h"
#include "system/logging.h"
#include "system/paths.h"
#include "veilcore/app/core/model_manager.h"
#include "veilcore/app/core/paths.h"
#include "veilcore/app/core/staff_gallery_paths.h"
#include "veilcore/app/detectors/arcface_onnx.h"
#include "veilcore/app/detectors/body_reid.h"
#include "veilcore/app/detectors/insightface_detector.h"
#include "veilcore/app/services/face_blur_service_lite.h"
#include "veilcore/app/services/face_blur_settings.h"
#include "veilcore/app/utils/literal_notation.h"
#include "veilcore/app/utils/number_format.h"

namespace veilcore {

namespace {

// Shares its logger name with the result step of the same service, so messages from both come out
// under one source.
const vsys::Logger& logger() { return vsys::get_logger("veilcore.app.services.face_blur_service_lite"); }

// The reason a gallery that was asked for holds no staff, after its load.
std::optional<std::string> empty_gallery_reason(const EmbeddingGallery& gallery, const std::string& folder) {
  // Staff labels decide, not the outcome of the load call: a folder that was read without an error
  // but yielded nobody still counts as a problem.
  if (!gallery._labels.empty()) return std::nullopt;
  if (!vsys::entry_exists(folder)) return folder + " does not exist";
  return "no usable photo in " + folder;
}

// Takes off one period at most, because the error built in _require_staff_gallery_for_blurring
// adds its own: "load failed." becomes "load failed", and an empty text stays empty.
std::string without_final_period(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// ----- Identity models -----

void FaceBlurServiceLite::_ensure_embedding_models(const std::optional<std::string>& staff_gallery_dir,
                                                   double staff_match_threshold) {
  // The flag, not the pointers, decides whether to build. A caller that wants a rebuild lowers it
  // first, as _forget_galleries_changed_on_disk and _handle_config_changes do.
  if (_embedding_initialized) return;
  if (!_scrfd) _ensure_scrfd_detector();
  if (!_scrfd) throw vsys::RuntimeError("SCRFD is required for face identity embeddings");

  // _handle_config_changes stores the new tier before it calls this, so the SCRFD path follows the
  // current model. With no tier remembered, a JSON null goes to the normaliser.
  const Json tier = _last_detection_model ? Json(*_last_detection_model) : Json();
  const std::string scrfd_path = _models->resolve_scrfd_model_path(normalize_detection_model(tier)).string();
  const std::string arcface_path = (MODELS_DIR() / "onnx" / "aux2.enc").string();
  // Each initialization makes a new ArcFace object, a gallery reload included, so its warm flag
  // has to fall with it.
  _arcface = _models->create_arcface_embedder(arcface_path);
  _arcface_warmed = false;

  const std::optional<std::string> face_dir = staff_gallery_load_dir(staff_gallery_dir, "face");
  // The gallery is stored before it is loaded. After a failed load the pointer is still set, so
  // _forget_galleries_changed_on_disk can go on asking it about changes.
  auto gallery = std::make_shared<StaffGallery>(face_dir, staff_match_threshold);
  _staff_gallery = gallery;
  std::optional<std::string> problem;
  // With no folder there is no load and no problem text: identities are then numbered without
  // known staff.
  if (face_dir && !face_dir->empty()) {
    LightFaceAnalysis analysis(scrfd_path, arcface_path, _scrfd, _arcface);
    analysis.prepare(0, {640, 640}, 0.5);
    try {
      gallery->load(analysis);
      problem = empty_gallery_reason(*gallery, *face_dir);
    } catch (...) {
      // A failed load does not stop the initialization. Its text is kept, and
      // _require_staff_gallery_for_blurring decides whether the job can run without staff.
      problem = vsys::describe(std::current_exception());
      logger().warning("Staff gallery load failed: %s", problem->c_str());
    }
  }
  // Written on success too, so that a good reload wipes the text of an earlier failure.
  _face_staff_gallery_problem = problem;

  // Carries the numbering over to the new registry. If the stored number is 5 and the old registry
  // would give 8 next, the new one starts at 8, so an identity number already in use is not given
  // to somebody else.
  if (_identity_registry) _next_face_identity_number = std::max(_next_face_identity_number, _identity_registry->next_id());
  _identity_registry = std::make_shared<IdentityRegistry>(staff_match_threshold, _next_face_identity_number);
  // Raised after the steps that can throw: a failed model build leaves it down and the next call
  // starts again.
  _embedding_initialized = true;
  _last_staff_gallery_dir = staff_gallery_dir;
  // Remembers the folder as the setting gave it, not the resolved face_dir, because
  // _handle_config_changes compares it with the setting.
  _face_staff_gallery_dir_loaded = staff_gallery_dir;
  logger().info("Embedding models ready (SCRFD + ArcFace%s)", _arcface->cache_hit() ? ", cached ArcFace" : "");

  if (debug_identity_enabled()) {
    _dbg("INIT staff_dir=" + optional_text(face_dir) + " threshold=" + format_real(staff_match_threshold));
    if (gallery->_labels.empty()) {
      _dbg("INIT staff_gallery EMPTY");
    } else {
      std::vector<std::string> labels;
      for (const std::string& label : gallery->_labels) labels.push_back(quoted_name(label));
      _dbg("INIT staff_gallery labels=" + list_literal(labels) + " count=" + std::to_string(labels.size()));
    }
  }
}

void FaceBlurServiceLite::_ensure_body_embedding_models(const std::optional<std::string>& staff_gallery_dir,
                                                        double match_threshold) {
  if (_body_embedding_initialized) return;
  // Unlike ArcFace above, an existing FastReID embedder is kept, so a gallery reload costs no new
  // model and no new warm-up.
  if (!_fastreid) {
    const std::string path = _models->resolve_body_reid_model_path().string();
    _fastreid = _models->create_fastreid_embedder(path);
    _fastreid_warmed = false;
  }
  // As with faces, the larger number wins, so numbering does not go back while the old registry is
  // at hand.
  if (_body_identity_registry) {
    _next_body_identity_number = std::max(_next_body_identity_number, _body_identity_registry->next_id());
  }
  _body_identity_registry = std::make_shared<BodyIdentityRegistry>(match_threshold, _next_body_identity_number);

  const std::optional<std::string> body_dir = staff_gallery_load_dir(staff_gallery_dir, "body");
  auto gallery = std::make_shared<BodyStaffGallery>(body_dir, match_threshold);
  _body_staff_gallery = gallery;
  std::optional<std::string> problem;
  if (body_dir && !body_dir->empty()) {
    try {
      // Body photos go to the embedder alone; no face analysis is set up for them.
      gallery->load(*_fastreid);
      problem = empty_gallery_reason(*gallery, *body_dir);
    } catch (...) {
      problem = vsys::describe(std::current_exception());
      logger().warning("Body staff gallery load failed: %s", problem->c_str());
    }
  }
  _body_staff_gallery_problem = problem;

  _body_embedding_initialized = true;
  _body_staff_gallery_dir_loaded = staff_gallery_dir;
  logger().info("Body embedding models ready (FastReID SBS-S50%s)", _fastreid->cache_hit() ? ", cached" : "");
}

// Lowers the flags and nothing else. The old galleries and registries stay in place until the next
// _ensure call replaces them, and face and body are judged separately.
void FaceBlurServiceLite::_forget_galleries_changed_on_disk() {
  if (_embedding_initialized && _staff_gallery && _staff_gallery->changed_on_disk()) {
    logger().info("Staff gallery changed on disk, reloading face embedding models");
    _embedding_initialized = false;
  }
  if (_body_embedding_initialized && _body_staff_gallery && _body_staff_gallery->changed_on_disk()) {
    logger().info("Body staff gallery changed on disk, reloading body embedding models");
    _body_embedding_initialized = false;
  }
}

// Throws when staff are to be blurred but their gallery is known to be unusable. It passes when
// selective blur is off, embeddings are skipped, staff stay visible or no folder is set.
void FaceBlurServiceLite::_require_staff_gallery_for_blurring(const BlurConfigDict& blur_config) const {
  if (!setting_switch(blur_config, "selective_blur", false) || setting_switch(blur_config, "skip_embeddings", false)) return;
  if (setting_text(blur_config, "staff_policy", "keep_visible") == "keep_visible") return;
  const std::optional<std::string> folder = setting_text(blur_config, "staff_gallery_dir", std::nullopt);
  if (!folder || folder->empty()) return;
  const std::optional<std::string> target = _active_selective_blur_target(blur_config);
  const std::optional<std::string>* problem = nullptr;
  if (target == "face" && _embedding_initialized) problem = &_face_staff_gallery_problem;
  if (target == "body" && _body_embedding_initialized) problem = &_body_staff_gallery_problem;
  // Two kinds of nothing: a null pointer means that no models of the active target have been built
  // yet, an empty text means that their gallery loaded with staff in it.
  if (problem == nullptr || !*problem) return;
  // Nobody would match the gallery, so everyone, staff included, would stay visible.
  throw vsys::RuntimeError("The staff photo folder could not be loaded, so staff cannot be blurred: " +
                           without_final_period(**problem) + ".");
}

}  // namespace veilcore
