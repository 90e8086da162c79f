/* A screenshot series of one program's window on an X display, from the moment the window is
 * mapped: every frame's time, mean colour and share of light pixels on standard output, and the
 * frames themselves as PPM files when a folder is given (each one that looks different from the
 * last one written, at most 60).
 *
 *   frame-series PID [FOLDER]
 *
 * PID is the program whose top-level window (_NET_WM_PID) is followed; 0 follows the first
 * top-level window mapped after the series started. The series ends when that window is gone,
 * after 4,000 frames, 120 s after it started, or when the series is ended by a signal.
 * Output lines:  watching                            (the windows there before are known)
 *                window 0xID WIDTHxHEIGHT
 *                frame N T_MS #RRGGBB LIGHT          (LIGHT: share of pixels with luma above 180)
 *                end FRAMES LIGHT_FRAMES             (a light frame: more than half its pixels light)
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int ignore_error(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static long window_pid(Display* d, Window w, Atom pid_atom) {
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &left, &data) ==
            Success &&
        data && n == 1 && format == 32)
        pid = (long)*(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

/* With pid 0, windows already viewable when the series started are passed over. */
static Window find_window(Display* d, long pid, Atom pid_atom, Window* before, unsigned int n_before) {
    Window root_ret, parent, *kids = NULL;
    unsigned int n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &kids, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        int old = 0;
        for (unsigned int k = 0; k < n_before; ++k) old = old || before[k] == kids[i];
        if ((pid ? window_pid(d, kids[i], pid_atom) == pid : !old) && XGetWindowAttributes(d, kids[i], &a) &&
            a.map_state == IsViewable && a.width > 100 && a.height > 100)
            found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
}

static void write_ppm(const char* folder, int n, XImage* img) {
    char path[4096];
    snprintf(path, sizeof path, "%s/frame-%04d.ppm", folder, n);
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            unsigned long px = XGetPixel(img, x, y);
            unsigned char rgb[3] = {(unsigned char)((px & img->red_mask) >> 16),
                                    (unsigned char)((px & img->green_mask) >> 8),
                                    (unsigned char)(px & img->blue_mask)};
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: frame-series PID [FOLDER]\n");
        return 2;
    }
    long pid = strtol(argv[1], NULL, 10);
    const char* folder = argc == 3 ? argv[2] : NULL;
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "frame-series: no X display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    double start = now_ms();
    Window root_ret, parent, *before = NULL;
    unsigned int n_before = 0;
    XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &before, &n_before);
    printf("watching\n");
    fflush(stdout);
    Window w = 0;
    /* Waits for the window: each change below the root wakes the look-up. */
    while (!(w = find_window(d, pid, pid_atom, before, n_before))) {
        if (now_ms() - start > 120e3) return 1;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
        struct pollfd p = {ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 50);
    }
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    printf("window 0x%lx %dx%d\n", (unsigned long)w, a.width, a.height);
    fflush(stdout);

    double mapped = now_ms();
    int frames = 0, light_frames = 0, written = 0;
    double last_r = -1, last_g = -1, last_b = -1;
    while (frames < 4000 && now_ms() - start < 120e3) {
        XWindowAttributes now;
        if (!XGetWindowAttributes(d, w, &now) || now.map_state != IsViewable) break;
        XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
        double t = now_ms() - mapped;
        if (img) {
            double r = 0, g = 0, b = 0;
            long light = 0, samples = 0;
            for (int y = 0; y < img->height; y += 4)
                for (int x = 0; x < img->width; x += 4) {
                    unsigned long px = XGetPixel(img, x, y);
                    int pr = (int)((px & img->red_mask) >> 16), pg = (int)((px & img->green_mask) >> 8),
                        pb = (int)(px & img->blue_mask);
                    r += pr, g += pg, b += pb;
                    if (0.299 * pr + 0.587 * pg + 0.114 * pb > 180) ++light;
                    ++samples;
                }
            r /= samples, g /= samples, b /= samples;
            double share = (double)light / samples;
            if (share > 0.5) ++light_frames;
            printf("frame %d %.1f #%02x%02x%02x %.3f\n", frames, t, (int)r, (int)g, (int)b, share);
            fflush(stdout);
            if (folder && written < 60 &&
                (last_r < 0 ||
                 abs((int)(r - last_r)) + abs((int)(g - last_g)) + abs((int)(b - last_b)) > 6)) {
                write_ppm(folder, frames, img);
                ++written;
                last_r = r, last_g = g, last_b = b;
            }
            XDestroyImage(img);
            ++frames;
        }
        usleep(2000);
    }
    printf("end %d %d\n", frames, light_frames);
    if (before) XFree(before);
    XCloseDisplay(d);
    return 0;
}
