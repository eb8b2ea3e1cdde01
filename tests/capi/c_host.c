/* A host written in C11 alone: one real launch through launcher/launcher_c.h, stepped from its
 * own frame loop or run on the launch's thread, its trace written as JSON lines, alerts answered
 * a frame later like a dialog a player taps.
 *   c_host [--thread] [--answer N] APP_ROOT WRITABLE EVENTS_FILE wifi|mobile|offline [KEY=VALUE...]
 * Exit 0 when the game client started and asked to end the process, 1 when not, 2 on bad use. */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "launcher/launcher_c.h"

/* The user pointer behind the host callbacks. The two atomics pass news from the callbacks to the
   loop in main, which with --thread runs beside the launch's thread. */
typedef struct host_state {
  FILE* events;
  const char* network;
  atomic_uint_fast64_t alert_up; /* the alert waiting for its answer, 0 for none */
  atomic_int ended_by_client;
  int keep_screen_on;
} host_state;

/* Records the id and returns without answering; the loop in main takes it from alert_up and calls
   launcher_answer_alert. */
static void show_alert(void* user, uint64_t alert_id, const char* title, const char* message,
                       const char* const* buttons, size_t button_count) {
  host_state* h = user;
  fprintf(stderr, "c host: alert %s: %s (%zu buttons, first %s)\n", title, message, button_count, buttons[0]);
  atomic_store(&h->alert_up, alert_id);
}

/* Network names other than "offline" count as reachable, so "mobile" is reachable without being
   Wi-Fi. */
static int internet_reachable(void* user) { return strcmp(((host_state*)user)->network, "offline") != 0; }
static int is_wifi(void* user) { return strcmp(((host_state*)user)->network, "wifi") == 0; }

static size_t device_fact(void* user, launcher_fact fact, char* buffer, size_t size) {
  (void)user;
  const char* text = fact == LAUNCHER_FACT_OS_VERSION   ? "c-host-os 1"
                     : fact == LAUNCHER_FACT_DEVICE_MODEL ? "c-host-model"
                                                          : "c-host-0123456789abcdef";
  /* snprintf returns the full length of the text without its terminator even when the buffer cuts
     it short, so a result of size or more tells the caller of truncation. */
  return (size_t)snprintf(buffer, size, "%s", text);
}

static void keep_screen_on(void* user, int on) { ((host_state*)user)->keep_screen_on = on; }
static void end_process(void* user) { atomic_store(&((host_state*)user)->ended_by_client, 1); }
static void log_line(void* user, const char* line) {
  (void)user;
  fprintf(stderr, "c host log: %s\n", line);
}
static void trace_line(void* user, const char* json) {
  host_state* h = user;
  fputs(json, h->events);
  fputc('\n', h->events);
  /* Flushed line by line, so the trace up to that point is in the file even if the process then
     dies. */
  fflush(h->events);
}

static double seconds_now(void) {
  struct timespec t;
  /* A monotonic clock, so setting the system time cannot move the 60 s deadline. */
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_seconds(double s) {
  struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  int threaded = 0, answer = 1, i = 1;
  /* Options must come before the folders: the loop stops at the first argument without "--", and i
     then points at APP_ROOT. */
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--thread") == 0) threaded = 1;
    else if (strcmp(argv[i], "--answer") == 0 && i + 1 < argc) answer = atoi(argv[++i]);
    else return 2;
  }
  if (argc - i < 4) {
    fprintf(stderr, "usage: c_host [--thread] [--answer N] APP_ROOT WRITABLE EVENTS_FILE NETWORK [KEY=VALUE...]\n");
    return 2;
  }
  host_state state = {.network = argv[i + 3]};
  atomic_init(&state.alert_up, 0);
  atomic_init(&state.ended_by_client, 0);
  state.events = fopen(argv[i + 2], "w");
  if (!state.events) return 2;

  launcher_setting settings[32];
  size_t count = 0;
  for (int a = i + 4; a < argc && count < 32; ++a) {
    /* Splits at the first '=', so a value may contain more of them: "A=x?b=1" gives the name "A"
       and the value "x?b=1". Both stay inside argv, which outlives the launch. */
    char* eq = strchr(argv[a], '=');
    if (!eq) return 2;
    *eq = '\0';
    settings[count].name = argv[a];
    settings[count].value = eq + 1;
    ++count;
  }

  launcher_options options = LAUNCHER_OPTIONS_INIT;
  options.app_root = argv[i];
  options.writable = argv[i + 1];
  options.settings = settings;
  options.settings_count = count;
  options.frame_width = 1280;
  options.frame_height = 720;
  options.platform = LAUNCHER_PLATFORM_ANDROID;
  launcher_host host = LAUNCHER_HOST_INIT;
  host.user = &state;
  host.show_alert = show_alert;
  host.internet_reachable = internet_reachable;
  host.is_wifi = is_wifi;
  host.device_fact = device_fact;
  host.keep_screen_on = keep_screen_on;
  host.end_process = end_process;
  host.log_line = log_line;
  host.trace_line = trace_line;

  launcher_launch* launch = NULL;
  if (launcher_create(&options, &host, &launch) != LAUNCHER_OK) {
    fprintf(stderr, "c host: cannot create the launch: %s\n", launcher_last_error());
    return 2;
  }
  if (threaded && launcher_start_thread(launch) != LAUNCHER_OK) {
    fprintf(stderr, "c host: cannot start the launch's thread: %s\n", launcher_last_error());
    return 1;
  }

  /* The frame loop: at most 60 s of frames of 16 ms. */
  launcher_progress progress = LAUNCHER_PROGRESS_INIT;
  const double give_up = seconds_now() + 60;
  int failed = 0;
  while (seconds_now() < give_up) {
    /* launcher_step may put its own wait in due; the sleep below then uses it when it is shorter
       than a 16 ms frame. In threaded mode due keeps its 0.016. */
    double due = 0.016;
    if (!threaded) {
      const int step = launcher_step(launch, &due);
      if (step < 0) {
        fprintf(stderr, "c host: step failed: %s\n", launcher_last_error());
        failed = 1;
        break;
      }
      if (step == LAUNCHER_STEP_ENDED) break;
    } else {
      if (launcher_get_progress(launch, &progress) != LAUNCHER_OK) return 1;
      if (progress.ended) break;
    }
    /* Taking the id and clearing the slot are one atomic operation, so an alert is not answered
       twice and one raised just afterwards stays for the next pass. */
    const uint64_t alert = atomic_exchange(&state.alert_up, 0);
    if (alert != 0 && launcher_answer_alert(launch, alert, answer) != LAUNCHER_OK) {
      fprintf(stderr, "c host: answer refused: %s\n", launcher_last_error());
      failed = 1;
      break;
    }
    sleep_seconds(due < 0.016 ? due : 0.016);
  }
  /* Progress has to be read before the launch is destroyed. The events file is closed after that,
     because trace_line needs it open for as long as the launch exists. */
  if (launcher_get_progress(launch, &progress) != LAUNCHER_OK) return 1;
  launcher_destroy(launch);
  fclose(state.events);

  /* Running out of the 60 s does not set failed; such a run is judged by the three milestones
     alone. */
  const int ok = !failed && progress.started && progress.handed_over && atomic_load(&state.ended_by_client);
  printf("%s: update scene %s, game %s, process end %s, last status \"%s\", bar %.2f%%\n",
         ok ? "c host ok" : "c host FAILED", progress.started ? "shown" : "never shown",
         progress.handed_over ? "started" : "not started", atomic_load(&state.ended_by_client) ? "asked" : "not asked",
         progress.status, progress.percent);
  return ok ? 0 : 1;
}
