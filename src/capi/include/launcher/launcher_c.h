/* One launch of the game's launcher for hosts that are not C++: a phone app's Java or Kotlin
 * (through JNI), Swift or Objective-C, or a game engine's own language.
 *
 * A host fills a launcher_options (settings and folders) and a launcher_host (its callbacks),
 * creates a launch, then either steps it from its frame loop (launcher_step) or lets it run on
 * a thread of its own (launcher_start_thread); it feeds touches and answers alerts, reads the
 * progress, and destroys the launch at the end.
 *
 * Versioning: every struct a host hands in starts with its size and version, set by the
 * matching _INIT macro. Fields are only ever appended, so a newer library reads an older host's
 * struct (the fields it lacks take their defaults) and refuses a struct newer than itself with
 * LAUNCHER_ERR_VERSION.
 *
 * Threads: "the launch thread" is the thread that calls launcher_step (always the same one) or,
 * after launcher_start_thread, the launch's own thread. Every callback comes on the launch
 * thread, never from two threads at once. The calls marked "any thread" may be made from any
 * thread, from inside a callback too.
 *
 * Errors: no C++ exception leaves this library. Every call returns LAUNCHER_OK (0) or a negative
 * launcher_status, and launcher_last_error() tells why on the calling thread. Strings are UTF-8
 * and are copied: nothing the host passes needs to outlive the call, and nothing the library
 * passes to a callback outlives the callback. */
#ifndef LAUNCHER_LAUNCHER_C_H
#define LAUNCHER_LAUNCHER_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LAUNCHER_C_API __attribute__((visibility("default")))
#else
#define LAUNCHER_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes. */
#define LAUNCHER_C_VERSION 1

typedef enum launcher_status {
  LAUNCHER_OK = 0,
  LAUNCHER_ERR_ARGUMENT = -1, /* a null, empty or out-of-range argument */
  LAUNCHER_ERR_VERSION = -2,  /* a struct whose size or version this library cannot read */
  LAUNCHER_ERR_STATE = -3,    /* not now: e.g. stepping a launch that runs on its own thread */
  LAUNCHER_ERR_SETUP = -4,    /* a folder that cannot be made, a certificate bundle that cannot be read */
  LAUNCHER_ERR_INTERNAL = -5  /* an unexpected failure inside the library; the launch has ended */
} launcher_status;

/* What launcher_step answers besides errors. */
#define LAUNCHER_STEP_RUNNING 0
#define LAUNCHER_STEP_ENDED 1

/* The platform the launch presents itself as (the server decides by it). */
typedef enum launcher_platform {
  LAUNCHER_PLATFORM_WINDOWS = 0,
  LAUNCHER_PLATFORM_LINUX = 1,
  LAUNCHER_PLATFORM_MAC = 2,
  LAUNCHER_PLATFORM_ANDROID = 3,
  LAUNCHER_PLATFORM_IPHONE = 4,
  LAUNCHER_PLATFORM_IPAD = 5
} launcher_platform;

typedef enum launcher_fact {
  LAUNCHER_FACT_ADVERTISING_ID = 0,
  LAUNCHER_FACT_OS_VERSION = 1,
  LAUNCHER_FACT_DEVICE_MODEL = 2,
  LAUNCHER_FACT_OPEN_UDID = 3
} launcher_fact;

typedef enum launcher_touch_phase {
  LAUNCHER_TOUCH_BEGAN = 0,
  LAUNCHER_TOUCH_MOVED = 1,
  LAUNCHER_TOUCH_ENDED = 2,
  LAUNCHER_TOUCH_CANCELLED = 3
} launcher_touch_phase;

typedef struct launcher_launch launcher_launch; /* opaque */

/* One package setting, as the app's launcher.settings would hold it (HOSTS=URL,URL...). */
typedef struct launcher_setting {
  const char* name;
  const char* value;
} launcher_setting;

#define LAUNCHER_OPTIONS_VERSION 1
typedef struct launcher_options {
  uint32_t struct_size; /* sizeof(launcher_options) as the host was compiled */
  uint32_t version;     /* LAUNCHER_OPTIONS_VERSION as the host was compiled */
  /* The packaged resource root (holds res/) and the writable folder (made when missing). Both
   * absolute; required. */
  const char* app_root;
  const char* writable;
  /* The package settings; HOSTS is required. A later entry of the same name wins. */
  const launcher_setting* settings;
  size_t settings_count;
  /* The frame in pixels, as the screen shows it (landscape). Default 1920x1080. */
  int frame_width;
  int frame_height;
  int platform; /* a launcher_platform; default LAUNCHER_PLATFORM_ANDROID */
  /* Width in bytes of the device's native long: 8 on a 64-bit device; 0 means this library's own. */
  int native_long_bytes;
  /* PEM text of extra certificate authorities for HTTPS hosts and mirrors; NULL for none. */
  const char* extra_ca_pem;
} launcher_options;
#define LAUNCHER_OPTIONS_INIT \
  { sizeof(launcher_options), LAUNCHER_OPTIONS_VERSION, NULL, NULL, NULL, 0, 1920, 1080, LAUNCHER_PLATFORM_ANDROID, 0, NULL }

/* The host's side. Every callback is optional (NULL: the default named with it) and comes on
 * the launch thread with `user` as given here. */
#define LAUNCHER_HOST_VERSION 1
typedef struct launcher_host {
  uint32_t struct_size; /* sizeof(launcher_host) */
  uint32_t version;     /* LAUNCHER_HOST_VERSION */
  void* user;

  /* Shows an alert with its buttons in order and returns at once; the host answers later, from
   * any thread, with launcher_answer_alert(launch, alert_id, button) (1-based). The launch waits
   * for the answer. Default: no alert can be shown, and the launch ends ("alert unanswered"). */
  void (*show_alert)(void* user, uint64_t alert_id, const char* title, const char* message,
                     const char* const* buttons, size_t button_count);
  /* Opens the URL outside the app. Returns nonzero when something opened it. Default: 0. */
  int (*open_url)(void* user, const char* url);
  /* Network state, asked when the launch decides (nonzero: yes). Default: reachable, Wi-Fi. */
  int (*internet_reachable)(void* user);
  int (*is_wifi)(void* user);
  /* Writes the device fact as UTF-8 into buffer (at most size bytes, with its terminating NUL)
   * and returns the fact's whole length without the NUL, as snprintf does; a longer fact is asked
   * again with a large enough buffer. 0 when unknown. Default: every fact unknown. */
  size_t (*device_fact)(void* user, launcher_fact fact, char* buffer, size_t size);
  /* Keep the screen on (nonzero) or let it sleep again. Default: nothing. */
  void (*keep_screen_on)(void* user, int on);
  /* The game client asked to end the process. The launch has ended when this returns (step
   * answers LAUNCHER_STEP_ENDED); ending the process or the activity is the host's. Default:
   * the launch ends. */
  void (*end_process)(void* user);
  /* One line of the launch's log (script errors and warnings). Default: dropped. */
  void (*log_line)(void* user, const char* line);
  /* One event of the launch's trace, as a JSON object on one line: {"t":seconds,"event":name,...}
   * (requests, updates, alerts, the hand-over: "handover" then "gamestart"). Default: dropped. */
  void (*trace_line)(void* user, const char* json);
} launcher_host;
#define LAUNCHER_HOST_INIT \
  { sizeof(launcher_host), LAUNCHER_HOST_VERSION, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL }

/* What the loading screen shows, and where the launch is. */
#define LAUNCHER_PROGRESS_VERSION 1
typedef struct launcher_progress {
  uint32_t struct_size; /* set by the host: sizeof(launcher_progress) */
  uint32_t version;     /* set by the host: LAUNCHER_PROGRESS_VERSION */
  int started;          /* the update scene is on screen */
  int handed_over;      /* the game client started */
  int ended;            /* the launch has ended: nothing more will run */
  int has_bar;          /* the progress bar is shown (a download ran) */
  double percent;       /* the bar, 0 to 100 */
  /* The screen's texts, cut at a character boundary to fit. */
  char status[512];
  char percent_text[64];
  char speed_text[64];
  char tip[512];
} launcher_progress;
#define LAUNCHER_PROGRESS_INIT { sizeof(launcher_progress), LAUNCHER_PROGRESS_VERSION, 0, 0, 0, 0, 0.0, "", "", "", "" }

/* LAUNCHER_C_VERSION of the library itself (the loaded one, not the header). Any thread. */
LAUNCHER_C_API int launcher_version(void);

/* Why the last failing call on this thread failed; "" when none did. Valid until the thread's
 * next call into this library. Any thread. */
LAUNCHER_C_API const char* launcher_last_error(void);

/* Makes a launch (checks the options, makes the writable folder, opens the preferences) without
 * starting it: nothing is asked of the network and no callback comes before the first step or
 * the thread's start. On success *out is the launch; on failure *out is NULL. Any thread. */
LAUNCHER_C_API int launcher_create(const launcher_options* options, const launcher_host* host, launcher_launch** out);

/* Runs what is due now (the first call starts the launch) and answers LAUNCHER_STEP_RUNNING or
 * LAUNCHER_STEP_ENDED. Call it once per frame, always from the same thread: that thread is the
 * launch thread. *next_due, when not NULL, receives the seconds until the next timer (a host that
 * idles may sleep that long; touches and answers wake nothing, the next step picks them up).
 * LAUNCHER_ERR_STATE once launcher_start_thread was called. */
LAUNCHER_C_API int launcher_step(launcher_launch* launch, double* next_due);

/* Starts the launch on a thread of its own, which runs until the launch ends or
 * launcher_stop/launcher_destroy. LAUNCHER_ERR_STATE when the launch was stepped or started. */
LAUNCHER_C_API int launcher_start_thread(launcher_launch* launch);

/* Answers the alert alert_id with its 1-based button. LAUNCHER_ERR_ARGUMENT for an alert that is
 * not up or a button it does not have. Any thread; it takes effect at the launch's next step. */
LAUNCHER_C_API int launcher_answer_alert(launcher_launch* launch, uint64_t alert_id, int button);

/* One touch (phase: a launcher_touch_phase) of finger `id` at (x, y) frame pixels, from the
 * top-left corner. Any thread. */
LAUNCHER_C_API int launcher_touch(launcher_launch* launch, int phase, int id, float x, float y);

/* The game client's word that the release works: ends a trial start of a new release (see the
 * FailedStartsBeforeRollback setting). Any thread; runs at the launch's next step. */
LAUNCHER_C_API int launcher_mark_ready(launcher_launch* launch);

/* Copies what the loading screen shows into *progress (struct_size and version set by the host,
 * LAUNCHER_PROGRESS_INIT). Any thread. */
LAUNCHER_C_API int launcher_get_progress(launcher_launch* launch, launcher_progress* progress);

/* Ends the launch: nothing more runs after the item that is running. Any thread. */
LAUNCHER_C_API int launcher_stop(launcher_launch* launch);

/* Stops the launch, waits for its thread, and frees it; the scene's last trace lines may come
 * from inside this call, on its thread. NULL is allowed. Not from a callback and not while
 * another thread steps it. */
LAUNCHER_C_API void launcher_destroy(launcher_launch* launch);

#ifdef __cplusplus
}
#endif

#endif /* LAUNCHER_LAUNCHER_C_H */
