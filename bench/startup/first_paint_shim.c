/* Benchmark-only shim, preloaded into the measured program (LD_PRELOAD). When the program's
 * webview has finished loading, its page has started (the launcher's interface has taken the start
 * document's copy of the frame over; a bare page has nothing to start) and two animation frames
 * have rendered, it reads the page's own paint-timing entry, first contentful paint (the first
 * frame with text or an image in it, the same event in any page), and writes to the file named by
 * CV_BENCH_REPORT the time from the process's start to that paint, the time to the started page,
 * and the resident memory of the program and of the webview's processes; then it ends the
 * process, so that the wall time of a run is its startup to a started, rendered page. With
 * CV_BENCH_SETTLE_MS the figures are taken that long after the started page instead (after the
 * element that CV_BENCH_SETTLE_SELECTOR names has shown, when given), with the web process's own
 * resident, proportional and anonymous memory from /proc/<pid>/smaps_rollup. */
#define _GNU_SOURCE
#include <dirent.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static double g_start_ms;
static const char* g_report;
static WebKitWebView* g_view;

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Start time of this process on the boot-time clock, from /proc/self/stat (field 22). */
static double process_start_ms(void) {
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return now_ms();
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    if (!p) return now_ms();
    unsigned long long start = 0;
    int field = 2;
    for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
        if (++field == 22) {
            start = strtoull(tok, NULL, 10);
            break;
        }
    }
    return start * 1000.0 / sysconf(_SC_CLK_TCK);
}

/* A figure in KiB of /proc/<pid>/<file> ("status": "VmRSS:"; "smaps_rollup": "Pss:", "Anonymous:"). */
static long proc_kib(int pid, const char* file, const char* key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long v = 0;
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, klen) == 0) v = strtol(line + klen, NULL, 10);
    fclose(f);
    return v;
}

static long status_kib(int pid, const char* key) {
    return proc_kib(pid, "status", key);
}

static int parent_of(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    int ppid = -1;
    if (p) sscanf(p + 2, "%*c %d", &ppid);
    return ppid;
}

static int is_web_process(int pid) {
    char path[64], comm[64] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
    fclose(f);
    return strncmp(comm, "WebKitWebProces", 15) == 0;
}

/* Memory of the webview's own processes (the children of this one): the resident memory of all of
 * them, and of the web process alone its resident, proportional and anonymous figures. */
struct ChildMemory {
    long rss_kib, web_rss_kib, web_pss_kib, web_anon_kib;
};

static struct ChildMemory children_memory(void) {
    struct ChildMemory m = {0, 0, 0, 0};
    DIR* d = opendir("/proc");
    if (!d) return m;
    struct dirent* e;
    int self = getpid();
    while ((e = readdir(d))) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || pid == self || parent_of(pid) != self) continue;
        long rss = status_kib(pid, "VmRSS:");
        m.rss_kib += rss;
        if (!is_web_process(pid)) continue;
        m.web_rss_kib += rss;
        m.web_pss_kib += proc_kib(pid, "smaps_rollup", "Pss:");
        m.web_anon_kib += proc_kib(pid, "smaps_rollup", "Anonymous:");
    }
    closedir(d);
    return m;
}

/* Milliseconds between the boot-time clock, on which the start time is read, and the wall clock, on
 * which the page's time origin is given. */
static double wall_minus_boot_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6 - now_ms();
}

static double g_started_ms = -1;
static double g_paint_wall_ms = -1;
static double g_settled_ms = -1;

static void report(void) {
    FILE* f = fopen(g_report, "a");
    if (f) {
        if (g_paint_wall_ms > 0)
            fprintf(f, "{\"first_paint_ms\": %.1f, ", g_paint_wall_ms - wall_minus_boot_ms() - g_start_ms);
        else
            fprintf(f, "{\"first_paint_ms\": null, ");
        /* How the web process paints: the launcher settles it in its environment before the
         * webview starts, the same variable on both sides. */
        const char* cpu = getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
        if (cpu)
            fprintf(f, "\"cpu_painting\": \"%s\", ", cpu);
        else
            fprintf(f, "\"cpu_painting\": null, ");
        struct ChildMemory m = children_memory();
        fprintf(f, "\"started_ms\": %.1f, \"rss_kib\": %ld, \"hwm_kib\": %ld, \"webview_rss_kib\": %ld",
                g_started_ms, status_kib(getpid(), "VmRSS:"), status_kib(getpid(), "VmHWM:"), m.rss_kib);
        if (g_settled_ms >= 0)
            fprintf(
                f,
                ", \"settled_ms\": %.1f, \"web_rss_kib\": %ld, \"web_pss_kib\": %ld, \"web_anon_kib\": %ld",
                g_settled_ms, m.web_rss_kib, m.web_pss_kib, m.web_anon_kib);
        fprintf(f, "}\n");
        fclose(f);
    }
    fflush(NULL);
    _exit(0);
}

/* With CV_BENCH_SETTLE_MS the memory is read that long after the started page (once the element
 * CV_BENCH_SETTLE_SELECTOR names is there, when given): the page at rest, not in the middle of its
 * start. */
static gboolean settled(gpointer data) {
    (void)data;
    g_settled_ms = now_ms() - g_start_ms;
    report();
    return G_SOURCE_REMOVE;
}

static gboolean look_for_selector(gpointer data);

static void selector_seen(GObject* src, GAsyncResult* res, gpointer data) {
    (void)data;
    static int asked;
    GError* err = NULL;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
    gboolean seen = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);
    if (!seen && ++asked < 600) {
        g_timeout_add(50, look_for_selector, NULL);
        return;
    }
    g_timeout_add(atoi(getenv("CV_BENCH_SETTLE_MS")), settled, NULL);
}

static gboolean look_for_selector(gpointer data) {
    (void)data;
    const char* selector = getenv("CV_BENCH_SETTLE_SELECTOR");
    char* js = g_strdup_printf("document.querySelector(%s) !== null", selector);
    webkit_web_view_evaluate_javascript(g_view, js, -1, NULL, NULL, NULL, selector_seen, NULL);
    g_free(js);
    return G_SOURCE_REMOVE;
}

static void started(void) {
    g_started_ms = now_ms() - g_start_ms;
    if (!getenv("CV_BENCH_SETTLE_MS")) {
        report();
        return;
    }
    if (getenv("CV_BENCH_SETTLE_SELECTOR"))
        look_for_selector(NULL);
    else
        g_timeout_add(atoi(getenv("CV_BENCH_SETTLE_MS")), settled, NULL);
}

static void wait_frames(void);

/* The entry's time on the wall clock (time origin plus its start), or null while the page has not
 * painted any content or not started yet; then the next two frames are awaited and the page is
 * asked again. */
static const char* kFirstContentfulPaint =
    "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
    " return e && !document.querySelector('[data-start-shell]') ? performance.timeOrigin + e.startTime : "
    "null; })()";

static void painted(GObject* src, GAsyncResult* res, gpointer data) {
    (void)data;
    static int asked;
    GError* err = NULL;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
    double paint = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
    if (v) g_object_unref(v);
    if (err) g_error_free(err);
    if (paint < 0 && ++asked < 300) {
        wait_frames();
        return;
    }
    g_paint_wall_ms = paint;
    started();
}

static void frames_done(GObject* src, GAsyncResult* res, gpointer data) {
    (void)data;
    GError* err = NULL;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (v) g_object_unref(v);
    if (err) g_error_free(err);
    webkit_web_view_evaluate_javascript(g_view, kFirstContentfulPaint, -1, NULL, NULL, NULL, painted, NULL);
}

static void wait_frames(void) {
    webkit_web_view_call_async_javascript_function(
        g_view, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, NULL,
        NULL, NULL, NULL, frames_done, NULL);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    (void)view;
    (void)data;
    if (ev == WEBKIT_LOAD_FINISHED) wait_frames();
}

static WebKitWebView* find_view(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return NULL;
    WebKitWebView* found = NULL;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

static gboolean look(gpointer data) {
    (void)data;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !g_view; t = t->next) g_view = find_view(GTK_WIDGET(t->data));
    g_list_free(tops);
    if (!g_view) return G_SOURCE_CONTINUE;
    g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load), NULL);
    if (!webkit_web_view_is_loading(g_view) && webkit_web_view_get_uri(g_view))
        on_load(g_view, WEBKIT_LOAD_FINISHED, NULL);
    return G_SOURCE_REMOVE;
}

__attribute__((constructor)) static void start(void) {
    g_report = getenv("CV_BENCH_REPORT");
    if (!g_report) return;
    /* Only the measured program, not the webview's own processes. */
    unsetenv("LD_PRELOAD");
    g_start_ms = process_start_ms();
    g_timeout_add(1, look, NULL);
}
