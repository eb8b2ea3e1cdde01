/* The JNI glue of org.example.launcher.NativeLauncher: liblauncher_jni.so, loaded by
 * System.loadLibrary("launcher_jni"), registers the class's natives when it loads and turns each
 * callback of launcher/launcher_c.h into a call of the app's LauncherHost. Texts cross as UTF-16
 * both ways (JNI's own "modified UTF-8" differs from UTF-8 for characters beyond the BMP). A Java
 * exception thrown by the host is printed and cleared; a refused call throws
 * NativeLauncher.LauncherException. */
#include <jni.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/launcher_c.h"

#define LAUNCHER_CLASS "org/example/launcher/NativeLauncher"

typedef struct jni_launch {
  jobject host; /* global reference to the LauncherHost */
  launcher_launch* launch;
} jni_launch;

static JavaVM* g_vm;
static pthread_key_t g_detach_key;
static jclass g_string_class, g_exception_class;
static jmethodID g_exception_init;
static jmethodID m_show_alert, m_open_url, m_reachable, m_wifi, m_fact, m_keep_screen_on, m_end_process, m_log, m_trace;
static jfieldID f_started, f_handed_over, f_ended, f_has_bar, f_percent, f_status, f_percent_text, f_speed_text, f_tip;

/* ---- texts ---- */

/* UTF-8 to a Java string; a malformed byte becomes U+FFFD. */
static jstring new_string(JNIEnv* env, const char* utf8) {
  const unsigned char* s = (const unsigned char*)(utf8 ? utf8 : "");
  const size_t n = strlen((const char*)s);
  jchar* out = malloc((n + 1) * sizeof(jchar));
  if (!out) return NULL;
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i], need = 0, min = 0;
    if (c < 0x80) need = 0;
    else if ((c & 0xE0) == 0xC0) need = 1, c &= 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) need = 2, c &= 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) need = 3, c &= 0x07, min = 0x10000;
    else {
      out[o++] = 0xFFFD, ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) c = (c << 6) | (s[i + k] & 0x3F);
    if (k <= need || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out[o++] = 0xFFFD, i += k;
      continue;
    }
    i += k;
    if (c >= 0x10000) {
      c -= 0x10000;
      out[o++] = (jchar)(0xD800 + (c >> 10));
      out[o++] = (jchar)(0xDC00 + (c & 0x3FF));
    } else {
      out[o++] = (jchar)c;
    }
  }
  jstring result = (*env)->NewString(env, out, (jsize)o);
  free(out);
  return result;
}

/* A Java string as UTF-8 in malloc'd memory (NULL for a null string); a lone surrogate becomes U+FFFD. */
static char* utf8_of(JNIEnv* env, jstring text) {
  if (!text) return NULL;
  const jsize n = (*env)->GetStringLength(env, text);
  const jchar* u = (*env)->GetStringChars(env, text, NULL);
  if (!u) return NULL;
  char* out = malloc((size_t)n * 3 + 1);
  size_t o = 0;
  for (jsize i = 0; out && i < n; ++i) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    else if (c >= 0xD800 && c <= 0xDFFF)
      c = 0xFFFD;
    if (c < 0x80) out[o++] = (char)c;
    else if (c < 0x800) out[o++] = (char)(0xC0 | (c >> 6)), out[o++] = (char)(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out[o++] = (char)(0xE0 | (c >> 12)), out[o++] = (char)(0x80 | ((c >> 6) & 0x3F)), out[o++] = (char)(0x80 | (c & 0x3F));
    else
      out[o++] = (char)(0xF0 | (c >> 18)), out[o++] = (char)(0x80 | ((c >> 12) & 0x3F)),
      out[o++] = (char)(0x80 | ((c >> 6) & 0x3F)), out[o++] = (char)(0x80 | (c & 0x3F));
  }
  if (out) out[o] = '\0';
  (*env)->ReleaseStringChars(env, text, u);
  return out;
}

static void throw_launcher(JNIEnv* env, int status, const char* message) {
  if ((*env)->ExceptionCheck(env)) return;
  jstring text = new_string(env, message);
  jobject e = (*env)->NewObject(env, g_exception_class, g_exception_init, (jint)status, text);
  if (e) (*env)->Throw(env, (jthrowable)e);
}

/* ---- callbacks: on the launch thread, which may be one the JVM has not seen ---- */

static void detach_thread(void* env) {
  (void)env;
  (*g_vm)->DetachCurrentThread(g_vm);
}

static JNIEnv* callback_env(void) {
  JNIEnv* env = NULL;
  const jint got = (*g_vm)->GetEnv(g_vm, (void**)&env, JNI_VERSION_1_6);
  if (got == JNI_OK) return env;
  if (got != JNI_EDETACHED) return NULL;
#ifdef __ANDROID__
  if ((*g_vm)->AttachCurrentThread(g_vm, &env, NULL) != JNI_OK) return NULL;
#else
  if ((*g_vm)->AttachCurrentThread(g_vm, (void**)&env, NULL) != JNI_OK) return NULL;
#endif
  /* Detached when the launch's thread ends. */
  pthread_setspecific(g_detach_key, env);
  return env;
}

/* Every callback runs in a local frame of its own (an attached thread has no Java frame to free
 * its references) and clears what the host threw. */
#define CALLBACK_BEGIN(fallback)                                  \
  JNIEnv* env = callback_env();                                   \
  if (!env || (*env)->PushLocalFrame(env, 16) != 0) return fallback; \
  jni_launch* j = user;
#define CALLBACK_END()                      \
  if ((*env)->ExceptionCheck(env)) {        \
    (*env)->ExceptionDescribe(env);         \
    (*env)->ExceptionClear(env);            \
  }                                         \
  (*env)->PopLocalFrame(env, NULL);

static void cb_show_alert(void* user, uint64_t alert_id, const char* title, const char* message,
                          const char* const* buttons, size_t button_count) {
  CALLBACK_BEGIN()
  jobjectArray labels = (*env)->NewObjectArray(env, (jsize)button_count, g_string_class, NULL);
  for (size_t i = 0; labels && i < button_count; ++i)
    (*env)->SetObjectArrayElement(env, labels, (jsize)i, new_string(env, buttons[i]));
  if (labels)
    (*env)->CallVoidMethod(env, j->host, m_show_alert, (jlong)alert_id, new_string(env, title), new_string(env, message),
                           labels);
  CALLBACK_END()
}

static int cb_open_url(void* user, const char* url) {
  CALLBACK_BEGIN(0)
  jboolean opened = (*env)->CallBooleanMethod(env, j->host, m_open_url, new_string(env, url));
  const int failed = (*env)->ExceptionCheck(env);
  CALLBACK_END()
  return !failed && opened;
}

static int cb_reachable(void* user) {
  CALLBACK_BEGIN(1)
  jboolean yes = (*env)->CallBooleanMethod(env, j->host, m_reachable);
  const int failed = (*env)->ExceptionCheck(env);
  CALLBACK_END()
  return failed ? 1 : yes;
}

static int cb_wifi(void* user) {
  CALLBACK_BEGIN(1)
  jboolean yes = (*env)->CallBooleanMethod(env, j->host, m_wifi);
  const int failed = (*env)->ExceptionCheck(env);
  CALLBACK_END()
  return failed ? 1 : yes;
}

static size_t cb_fact(void* user, launcher_fact fact, char* buffer, size_t size) {
  CALLBACK_BEGIN(0)
  size_t length = 0;
  jstring text = (jstring)(*env)->CallObjectMethod(env, j->host, m_fact, (jint)fact);
  if (!(*env)->ExceptionCheck(env) && text) {
    char* utf8 = utf8_of(env, text);
    if (utf8) {
      length = strlen(utf8);
      if (size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        memcpy(buffer, utf8, n);
        buffer[n] = '\0';
      }
      free(utf8);
    }
  }
  CALLBACK_END()
  return length;
}

static void cb_keep_screen_on(void* user, int on) {
  CALLBACK_BEGIN()
  (*env)->CallVoidMethod(env, j->host, m_keep_screen_on, (jboolean)(on != 0));
  CALLBACK_END()
}

static void cb_end_process(void* user) {
  CALLBACK_BEGIN()
  (*env)->CallVoidMethod(env, j->host, m_end_process);
  CALLBACK_END()
}

static void cb_log(void* user, const char* line) {
  CALLBACK_BEGIN()
  (*env)->CallVoidMethod(env, j->host, m_log, new_string(env, line));
  CALLBACK_END()
}

static void cb_trace(void* user, const char* json) {
  CALLBACK_BEGIN()
  (*env)->CallVoidMethod(env, j->host, m_trace, new_string(env, json));
  CALLBACK_END()
}

/* ---- the natives ---- */

static jni_launch* of(jlong handle) { return (jni_launch*)(intptr_t)handle; }

static jlong native_create(JNIEnv* env, jclass cls, jstring app_root, jstring writable, jobjectArray settings,
                           jint frame_width, jint frame_height, jint platform, jobject host) {
  (void)cls;
  if (!host) {
    throw_launcher(env, LAUNCHER_ERR_ARGUMENT, "host is null");
    return 0;
  }
  const jsize count = settings ? (*env)->GetArrayLength(env, settings) : 0;
  launcher_setting* pairs = calloc((size_t)count + 1, sizeof *pairs);
  char** texts = calloc((size_t)count + 1, sizeof *texts);
  char* root = utf8_of(env, app_root);
  char* folder = utf8_of(env, writable);
  jni_launch* j = calloc(1, sizeof *j);
  jlong result = 0;
  int status = LAUNCHER_ERR_ARGUMENT;
  const char* why = "out of memory";
  if (!pairs || !texts || !j) goto done;
  for (jsize i = 0; i < count; ++i) {
    jstring s = (jstring)(*env)->GetObjectArrayElement(env, settings, i);
    texts[i] = utf8_of(env, s);
    (*env)->DeleteLocalRef(env, s);
    char* eq = texts[i] ? strchr(texts[i], '=') : NULL;
    if (!eq) {
      why = "a setting is not KEY=VALUE";
      goto done;
    }
    *eq = '\0';
    pairs[i].name = texts[i];
    pairs[i].value = eq + 1;
  }
  launcher_options options = LAUNCHER_OPTIONS_INIT;
  options.app_root = root;
  options.writable = folder;
  options.settings = pairs;
  options.settings_count = (size_t)count;
  options.frame_width = frame_width;
  options.frame_height = frame_height;
  options.platform = platform;
  launcher_host callbacks = LAUNCHER_HOST_INIT;
  callbacks.user = j;
  callbacks.show_alert = cb_show_alert;
  callbacks.open_url = cb_open_url;
  callbacks.internet_reachable = cb_reachable;
  callbacks.is_wifi = cb_wifi;
  callbacks.device_fact = cb_fact;
  callbacks.keep_screen_on = cb_keep_screen_on;
  callbacks.end_process = cb_end_process;
  callbacks.log_line = cb_log;
  callbacks.trace_line = cb_trace;
  j->host = (*env)->NewGlobalRef(env, host);
  status = launcher_create(&options, &callbacks, &j->launch);
  why = launcher_last_error();
  if (status == LAUNCHER_OK) {
    result = (jlong)(intptr_t)j;
    j = NULL;
  }
done:
  if (!result) throw_launcher(env, status, why);
  if (j && j->host) (*env)->DeleteGlobalRef(env, j->host);
  free(j);
  for (jsize i = 0; texts && i < count; ++i) free(texts[i]);
  free(texts);
  free(pairs);
  free(root);
  free(folder);
  return result;
}

/* Throws for a negative status; true when the call went through. */
static int checked(JNIEnv* env, int status) {
  if (status < 0) throw_launcher(env, status, launcher_last_error());
  return status >= 0;
}

static jboolean native_step(JNIEnv* env, jclass cls, jlong handle) {
  (void)cls;
  const int status = launcher_step(of(handle)->launch, NULL);
  return checked(env, status) && status == LAUNCHER_STEP_RUNNING;
}

static void native_start_thread(JNIEnv* env, jclass cls, jlong handle) {
  (void)cls;
  checked(env, launcher_start_thread(of(handle)->launch));
}

static void native_answer_alert(JNIEnv* env, jclass cls, jlong handle, jlong alert_id, jint button) {
  (void)cls;
  checked(env, launcher_answer_alert(of(handle)->launch, (uint64_t)alert_id, button));
}

static void native_touch(JNIEnv* env, jclass cls, jlong handle, jint phase, jint id, jfloat x, jfloat y) {
  (void)cls;
  checked(env, launcher_touch(of(handle)->launch, phase, id, x, y));
}

static void native_mark_ready(JNIEnv* env, jclass cls, jlong handle) {
  (void)cls;
  checked(env, launcher_mark_ready(of(handle)->launch));
}

static void native_progress(JNIEnv* env, jclass cls, jlong handle, jobject into) {
  (void)cls;
  launcher_progress p = LAUNCHER_PROGRESS_INIT;
  if (!checked(env, launcher_get_progress(of(handle)->launch, &p))) return;
  (*env)->SetBooleanField(env, into, f_started, (jboolean)(p.started != 0));
  (*env)->SetBooleanField(env, into, f_handed_over, (jboolean)(p.handed_over != 0));
  (*env)->SetBooleanField(env, into, f_ended, (jboolean)(p.ended != 0));
  (*env)->SetBooleanField(env, into, f_has_bar, (jboolean)(p.has_bar != 0));
  (*env)->SetDoubleField(env, into, f_percent, p.percent);
  (*env)->SetObjectField(env, into, f_status, new_string(env, p.status));
  (*env)->SetObjectField(env, into, f_percent_text, new_string(env, p.percent_text));
  (*env)->SetObjectField(env, into, f_speed_text, new_string(env, p.speed_text));
  (*env)->SetObjectField(env, into, f_tip, new_string(env, p.tip));
}

static void native_stop(JNIEnv* env, jclass cls, jlong handle) {
  (void)cls;
  checked(env, launcher_stop(of(handle)->launch));
}

static void native_destroy(JNIEnv* env, jclass cls, jlong handle) {
  (void)cls;
  jni_launch* j = of(handle);
  launcher_destroy(j->launch);
  (*env)->DeleteGlobalRef(env, j->host);
  free(j);
}

static const JNINativeMethod kNatives[] = {
    {"nativeCreate",
     "(Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;IIILorg/example/launcher/LauncherHost;)J",
     (void*)native_create},
    {"nativeStep", "(J)Z", (void*)native_step},
    {"nativeStartThread", "(J)V", (void*)native_start_thread},
    {"nativeAnswerAlert", "(JJI)V", (void*)native_answer_alert},
    {"nativeTouch", "(JIIFF)V", (void*)native_touch},
    {"nativeMarkReady", "(J)V", (void*)native_mark_ready},
    {"nativeProgress", "(JLorg/example/launcher/NativeLauncher$Progress;)V", (void*)native_progress},
    {"nativeStop", "(J)V", (void*)native_stop},
    {"nativeDestroy", "(J)V", (void*)native_destroy},
};

JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* reserved) {
  (void)reserved;
  g_vm = vm;
  JNIEnv* env = NULL;
  if ((*vm)->GetEnv(vm, (void**)&env, JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  if (pthread_key_create(&g_detach_key, detach_thread) != 0) return JNI_ERR;
  jclass launcher = (*env)->FindClass(env, LAUNCHER_CLASS);
  jclass host = (*env)->FindClass(env, "org/example/launcher/LauncherHost");
  jclass progress = (*env)->FindClass(env, LAUNCHER_CLASS "$Progress");
  jclass exception = (*env)->FindClass(env, LAUNCHER_CLASS "$LauncherException");
  jclass string = (*env)->FindClass(env, "java/lang/String");
  if (!launcher || !host || !progress || !exception || !string) return JNI_ERR;
  g_string_class = (*env)->NewGlobalRef(env, string);
  g_exception_class = (*env)->NewGlobalRef(env, exception);
  g_exception_init = (*env)->GetMethodID(env, exception, "<init>", "(ILjava/lang/String;)V");
  m_show_alert = (*env)->GetMethodID(env, host, "showAlert", "(JLjava/lang/String;Ljava/lang/String;[Ljava/lang/String;)V");
  m_open_url = (*env)->GetMethodID(env, host, "openUrl", "(Ljava/lang/String;)Z");
  m_reachable = (*env)->GetMethodID(env, host, "internetReachable", "()Z");
  m_wifi = (*env)->GetMethodID(env, host, "isWifi", "()Z");
  m_fact = (*env)->GetMethodID(env, host, "deviceFact", "(I)Ljava/lang/String;");
  m_keep_screen_on = (*env)->GetMethodID(env, host, "keepScreenOn", "(Z)V");
  m_end_process = (*env)->GetMethodID(env, host, "endProcess", "()V");
  m_log = (*env)->GetMethodID(env, host, "logLine", "(Ljava/lang/String;)V");
  m_trace = (*env)->GetMethodID(env, host, "traceLine", "(Ljava/lang/String;)V");
  f_started = (*env)->GetFieldID(env, progress, "started", "Z");
  f_handed_over = (*env)->GetFieldID(env, progress, "handedOver", "Z");
  f_ended = (*env)->GetFieldID(env, progress, "ended", "Z");
  f_has_bar = (*env)->GetFieldID(env, progress, "hasBar", "Z");
  f_percent = (*env)->GetFieldID(env, progress, "percent", "D");
  f_status = (*env)->GetFieldID(env, progress, "status", "Ljava/lang/String;");
  f_percent_text = (*env)->GetFieldID(env, progress, "percentText", "Ljava/lang/String;");
  f_speed_text = (*env)->GetFieldID(env, progress, "speedText", "Ljava/lang/String;");
  f_tip = (*env)->GetFieldID(env, progress, "tip", "Ljava/lang/String;");
  if ((*env)->ExceptionCheck(env)) return JNI_ERR;
  if ((*env)->RegisterNatives(env, launcher, kNatives, sizeof kNatives / sizeof kNatives[0]) != 0) return JNI_ERR;
  return JNI_VERSION_1_6;
}
