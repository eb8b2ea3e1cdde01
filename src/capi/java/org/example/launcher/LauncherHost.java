package org.example.launcher;

/**
 * The app's side of a launch: what an Android activity (or any Java host) does for it. Every
 * method is called on the launch thread: the thread calling {@link NativeLauncher#step}, or the
 * launch's own thread after {@link NativeLauncher#startThread}. An exception thrown here is
 * printed and taken as the method's default answer.
 */
public interface LauncherHost {
  int FACT_ADVERTISING_ID = 0;
  int FACT_OS_VERSION = 1;
  int FACT_DEVICE_MODEL = 2;
  int FACT_OPEN_UDID = 3;

  /** Shows an alert and returns at once; answer later with {@link NativeLauncher#answerAlert}. */
  void showAlert(long alertId, String title, String message, String[] buttons);
  /** Opens the URL outside the app; true when something opened it. */
  boolean openUrl(String url);
  boolean internetReachable();
  boolean isWifi();
  /** One of the FACT_ values; null or "" when unknown. */
  String deviceFact(int fact);
  void keepScreenOn(boolean on);
  /** The game client asked to end the process; the launch has ended once this returns. */
  void endProcess();
  void logLine(String line);
  /** One trace event as a JSON object on one line. */
  void traceLine(String json);
}
