#include "renderer.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "json/reader.h"

namespace plenmark {
namespace fs = std::filesystem;

void finish(int status, std::string_view message) {
  if (!message.empty()) {
    std::string line(message);
    line.push_back('\n');
    // One write, so the line reaches a captured stream whole.
    ssize_t n;
    do n = ::write(STDERR_FILENO, line.data(), line.size());
    while (n < 0 && errno == EINTR);
  }
  std::exit(status);
}

// The owners of GLib and cairo objects are the types of Renderer::Impl's members, so they live
// beside it rather than among the file's own names.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GCharDeleter {
  void operator()(char* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GCharDeleter>;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const {
    if (s) cairo_surface_destroy(s);
  }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct CairoDeleter {
  void operator()(cairo_t* c) const {
    if (c) cairo_destroy(c);
  }
};
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

namespace {

// Blocks every load except our own scheme and inline data, whatever element, style sheet or script
// asks for it; navigations are refused separately in the policy decision.
constexpr std::string_view kBlockRemoteRules = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^plenmark-input:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}}
])";

// Our scripts run in a world of their own, so the page's scripts cannot replace the functions
// the probe calls or the answer it gives.
constexpr const char* kScriptWorld = "plenmark";

bool allowed_navigation(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(fmt::format("{}:", kInputScheme)) || u.starts_with("about:") || u.starts_with("data:");
}

std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

// Writes `bytes` to `path` through one of our temporary files in the same folder, so a reader
// never sees a half-written PDF and a failed run leaves an earlier file untouched. The temporary
// file is private while it is written; the finished PDF gets the usual mode of a new file.
bool write_atomically(const fs::path& path, const std::string& bytes, mode_t umask) {
  auto temp = ::fs::create_temp_file(path);
  if (!temp) return false;
  const int fd = temp->fd;
  const std::string tmpl = temp->path.string();
  bool ok = true;
  for (std::size_t off = 0; ok && off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fchmod(fd, 0666 & ~umask) == 0;
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct Renderer::Impl {
  RenderJob job;
  InputFolder folder;
  fs::path filterDir;  // compiled content filter, removed once it is loaded

  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> contentManager;
  GRef<WebKitUserContentFilterStore> filterStore;
  GtkWidget* window = nullptr;  // owns the view; lives until the process ends
  WebKitWebView* view = nullptr;

  bool exporting = false;
  LayoutMeasurement layout;
  std::vector<double> starts;
  std::size_t page = 0;
  double scrollY = 0;

  std::string pdfBytes;
  Surface pdf;
  std::size_t pagesWritten = 0;

  explicit Impl(RenderJob j) : job(std::move(j)), folder(job.inputPath) {}

  ~Impl() { remove_filter_dir(); }

  void remove_filter_dir() {
    if (filterDir.empty()) return;
    std::error_code ec;
    fs::remove_all(filterDir, ec);
    filterDir.clear();
  }

  // A web process busy in a page script would outlive us, keep our standard error open and
  // write to it later, so it is stopped before the process ends.
  [[noreturn]] void end(int status, std::string_view message = {}) {
    if (view) webkit_web_view_terminate_web_process(view);
    remove_filter_dir();
    finish(status, message);
  }

  // ----- start-up ----------------------------------------------------------------------------

  void start() {
    context.reset(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context.get(), kInputScheme.data(), &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kInputScheme.data());

    contentManager.reset(webkit_user_content_manager_new());
    // Layout must not depend on whether the platform draws classic scrollbars.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "::-webkit-scrollbar { display: none; width: 0; height: 0; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(contentManager.get(), sheet);
    webkit_user_style_sheet_unref(sheet);

    GRef<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                        contentManager.get(), "settings", settings.get(), nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_load_failed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);

    window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(PAGE_WIDTH_PT),
                                static_cast<int>(PAGE_HEIGHT_PT));
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(PAGE_WIDTH_PT), static_cast<int>(PAGE_HEIGHT_PT));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    compile_remote_block();
  }

  void compile_remote_block() {
    GChars dir(g_dir_make_tmp("plenmark-XXXXXX", nullptr));
    if (!dir) end(2, "plenmark: cannot create a temporary folder for the content filter");
    filterDir = dir.get();
    filterStore.reset(webkit_user_content_filter_store_new(dir.get()));
    GBytes* rules = g_bytes_new_static(kBlockRemoteRules.data(), kBlockRemoteRules.size());
    webkit_user_content_filter_store_save(filterStore.get(), "remote-block", rules, nullptr,
                                          &Impl::on_filter_compiled, this);
    g_bytes_unref(rules);
  }

  static void on_filter_compiled(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* raw = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &raw);
    ErrorPtr error(raw);
    if (!filter) self->end(2, fmt::format("plenmark: cannot set up the remote-load block: {}", error_text(error.get())));
    webkit_user_content_manager_add_filter(self->contentManager.get(), filter);
    webkit_user_content_filter_unref(filter);
    // The compiled filter is held in memory from here on; its file is not needed again.
    self->remove_filter_dir();
    webkit_web_view_load_uri(self->view, self->folder.document_uri().c_str());
  }

  // ----- the input folder --------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto file = self->folder.resolve(path ? path : "");
    if (!file) {
      const GIOErrorEnum code =
          file.error() == ResolveError::NotFound ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED;
      ErrorPtr e(g_error_new(G_IO_ERROR, code, "%s: %s", resolve_error_text(file.error()).data(), path ? path : ""));
      webkit_uri_scheme_request_finish_error(request, e.get());
      return;
    }
    GRef<GFile> gfile(g_file_new_for_path(file->c_str()));
    GError* raw = nullptr;
    GRef<GFileInfo> info(g_file_query_info(gfile.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, &raw));
    GRef<GFileInputStream> stream;
    if (info) stream.reset(g_file_read(gfile.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (!stream) {
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    gboolean uncertain = FALSE;
    GChars type(g_content_type_guess(file->c_str(), nullptr, 0, &uncertain));
    GChars mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream.get()), g_file_info_get_size(info.get()),
                                     mime ? mime.get() : "application/octet-stream");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      // Once the export has begun the document must stay the one being measured and captured.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || self->exporting ||
          !allowed_navigation(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Never turn the page into a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // ----- outcome of the load -----------------------------------------------------------------

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->export_paginated_pdf();
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED)
      static_cast<Impl*>(data)->end(2, fmt::format("plenmark: provisional navigation failed: {}", error_text(error)));
    static_cast<Impl*>(data)->end(2, fmt::format("plenmark: navigation failed: {}", error_text(error)));
  }

  // ----- layout probe and pages --------------------------------------------------------------

  void export_paginated_pdf() {
    if (exporting) return;  // a later load of the page (its own navigation) must not start a second export
    exporting = true;
    measure_layout();
  }

  void measure_layout() {
    const std::string_view script = layout_probe_script();
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), kScriptWorld,
                                        nullptr, nullptr, &Impl::on_layout_measured, this);
  }

  static void on_layout_measured(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto layout = read_script_result(WEBKIT_WEB_VIEW(source), result);
    if (!layout) self->end(2, fmt::format("plenmark: layout probe failed: {}", layout.error()));
    self->layout = std::move(*layout);
    self->starts = page_starts(self->layout.height, self->layout.avoidSpans);
    self->pdf.reset(cairo_pdf_surface_create_for_stream(&append_to_string, &self->pdfBytes, PAGE_WIDTH_PT,
                                                        PAGE_HEIGHT_PT));
    cairo_pdf_surface_set_metadata(self->pdf.get(), CAIRO_PDF_METADATA_CREATOR, "plenmark");
    self->page = 0;
    self->capture_page();
  }

  static std::expected<LayoutMeasurement, std::string> read_script_result(WebKitWebView* view, GAsyncResult* result) {
    GError* raw = nullptr;
    GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(view, result, &raw));
    ErrorPtr error(raw);
    if (!value) return std::unexpected(error_text(error.get()));
    GChars text(jsc_value_to_json(value.get(), 0));
    if (!text) return std::unexpected("the probe returned no measurement");
    auto parsed = json::parse(text.get());
    if (!parsed) return std::unexpected("the probe returned no measurement");
    return read_probe_result(*parsed);
  }

  std::string page_label() const { return fmt::format("{}/{}", page + 1, starts.size()); }

  // The engine captures what the view shows, so each slice is brought into view first; the
  // scroll position the page settles on tells where the slice lies in the capture.
  void capture_page() {
    const Slice slice = page_slice(starts, page, layout.height);
    if (!(slice.height > 0)) return write_document();
    const std::string script = fmt::format("window.scrollTo(0, {}); window.scrollY", slice.top);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), kScriptWorld,
                                        nullptr, nullptr, &Impl::on_scrolled, this);
  }

  static void on_scrolled(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* raw = nullptr;
    GRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    ErrorPtr error(raw);
    if (!value || !jsc_value_is_number(value.get()))
      self->end(2, fmt::format("plenmark: createPDF failed on page {}: {}", self->page_label(),
                            error ? error_text(error.get()) : "the page could not be scrolled to the slice"));
    self->scrollY = jsc_value_to_double(value.get());
    webkit_web_view_get_snapshot(self->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &Impl::on_snapshot, self);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GError* raw = nullptr;
    Surface shot(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    ErrorPtr error(raw);
    if (!shot) self->end(2, fmt::format("plenmark: createPDF failed on page {}: {}", self->page_label(), error_text(error.get())));
    if (!self->append_page(shot.get()))
      self->end(2, fmt::format("plenmark: page {} produced unreadable PDF data", self->page_label()));
    if (self->page + 1 == self->starts.size()) return self->write_document();
    ++self->page;
    self->capture_page();
  }

  // Places the slice on an A4 page, 28 points below the top edge, flush with both sides.
  bool append_page(cairo_surface_t* shot) {
    if (cairo_surface_status(shot) != CAIRO_STATUS_SUCCESS) return false;
    if (cairo_surface_get_type(shot) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    const int shotW = cairo_image_surface_get_width(shot);
    const int shotH = cairo_image_surface_get_height(shot);
    if (shotW <= 0 || shotH <= 0) return false;
    // The capture is in device pixels and does not always say so through its device scale; the
    // view is exactly one page wide, so its width gives the scale.
    const double scaleX = shotW / PAGE_WIDTH_PT;
    const double scaleY = scaleX;
    cairo_surface_set_device_scale(shot, 1, 1);

    const Slice slice = page_slice(starts, page, layout.height);
    // Slice top within the capture, in whole device pixels so the text stays crisp. A slice that
    // reaches past the capture (the content height is rounded up) gets white there.
    const double offsetPx = std::round((slice.top - scrollY) * scaleY);

    // Copy just the slice, so each page embeds only its own pixels.
    const int pxW = static_cast<int>(std::lround(PAGE_WIDTH_PT * scaleX));
    const int pxH = std::max(1, static_cast<int>(std::ceil(slice.height * scaleY)));
    Surface piece(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pxW, pxH));
    {
      Cairo cr(cairo_create(piece.get()));
      cairo_set_source_rgb(cr.get(), 1, 1, 1);
      cairo_paint(cr.get());
      cairo_set_source_surface(cr.get(), shot, 0, -offsetPx);
      cairo_paint(cr.get());
      if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
    }
    cairo_surface_set_device_scale(piece.get(), scaleX, scaleY);

    Cairo cr(cairo_create(pdf.get()));
    cairo_rectangle(cr.get(), 0, PAGE_MARGIN_TB, PAGE_WIDTH_PT, slice.height);
    cairo_clip(cr.get());
    cairo_set_source_surface(cr.get(), piece.get(), 0, PAGE_MARGIN_TB);
    cairo_paint(cr.get());
    cairo_show_page(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
    ++pagesWritten;
    return true;
  }

  void write_document() {
    const std::string outPath = job.outputPath.string();
    if (pagesWritten < 1)
      end(2, fmt::format("plenmark: no pages rendered (content height {}pt)", double_text(layout.height)));
    cairo_surface_finish(pdf.get());
    if (cairo_surface_status(pdf.get()) != CAIRO_STATUS_SUCCESS || !write_atomically(job.outputPath, pdfBytes, job.umask))
      end(2, fmt::format("plenmark: failed to write merged PDF to {}", outPath));
    struct stat st {};
    if (::stat(outPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
      end(2, fmt::format("plenmark: PDF written but file is empty at {}", outPath));
    end(0);
  }
};

Renderer::Renderer(RenderJob job) : impl_(std::make_unique<Impl>(std::move(job))) {}
Renderer::~Renderer() = default;
void Renderer::start() { impl_->start(); }
void Renderer::end(int status, std::string_view message) { impl_->end(status, message); }

}  // namespace plenmark
