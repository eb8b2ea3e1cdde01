package org.example.launcher;

/**
 * One launch through liblauncher.so (the C interface) and liblauncher_jni.so (its JNI glue),
 * loaded with System.loadLibrary("launcher_jni"). Not thread-safe except where a method says
 * "any thread"; close() it when done.
 */
public final class NativeLauncher implements AutoCloseable {
  public static final int PLATFORM_ANDROID = 3;
  public static final int PLATFORM_IPHONE = 4;
  public static final int TOUCH_BEGAN = 0, TOUCH_MOVED = 1, TOUCH_ENDED = 2, TOUCH_CANCELLED = 3;

  /** What the loading screen shows, and where the launch is. */
  public static final class Progress {
    public boolean started, handedOver, ended, hasBar;
    public double percent;
    public String status = "", percentText = "", speedText = "", tip = "";
  }

  /** A call the library refused; the message says why. */
  public static final class LauncherException extends RuntimeException {
    public final int status;
    public LauncherException(int status, String message) {
      super(message + " (status " + status + ")");
      this.status = status;
    }
  }

  static {
    System.loadLibrary("launcher_jni");
  }

  private long handle;

  /**
   * Makes the launch. settings are "KEY=VALUE" package settings (HOSTS is required); appRoot
   * and writable are absolute folders. Nothing runs before the first step or startThread.
   */
  public NativeLauncher(String appRoot, String writable, String[] settings, int frameWidth, int frameHeight,
                        int platform, LauncherHost host) {
    handle = nativeCreate(appRoot, writable, settings, frameWidth, frameHeight, platform, host);
  }

  /** Runs what is due; true while the launch goes on. Call it once per frame from one thread. */
  public boolean step() {
    return nativeStep(handle());
  }

  /** Runs the launch on a thread of its own instead of step(). */
  public void startThread() {
    nativeStartThread(handle());
  }

  /** Any thread. Answers an alert shown by LauncherHost.showAlert with its 1-based button. */
  public void answerAlert(long alertId, int button) {
    nativeAnswerAlert(handle(), alertId, button);
  }

  /** Any thread. A touch at (x, y) frame pixels from the top-left corner. */
  public void touch(int phase, int id, float x, float y) {
    nativeTouch(handle(), phase, id, x, y);
  }

  /** Any thread. The game client's word that the release works. */
  public void markReady() {
    nativeMarkReady(handle());
  }

  /** Any thread. */
  public Progress progress() {
    Progress p = new Progress();
    nativeProgress(handle(), p);
    return p;
  }

  /** Any thread. Ends the launch after what is running. */
  public void stop() {
    nativeStop(handle());
  }

  @Override
  public void close() {
    if (handle != 0) {
      nativeDestroy(handle);
      handle = 0;
    }
  }

  private long handle() {
    if (handle == 0) throw new IllegalStateException("the launch was closed");
    return handle;
  }

  private static native long nativeCreate(String appRoot, String writable, String[] settings, int frameWidth,
                                          int frameHeight, int platform, LauncherHost host);
  private static native boolean nativeStep(long handle);
  private static native void nativeStartThread(long handle);
  private static native void nativeAnswerAlert(long handle, long alertId, int button);
  private static native void nativeTouch(long handle, int phase, int id, float x, float y);
  private static native void nativeMarkReady(long handle);
  private static native void nativeProgress(long handle, Progress into);
  private static native void nativeStop(long handle);
  private static native void nativeDestroy(long handle);
}
