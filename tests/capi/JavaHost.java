import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ConcurrentLinkedQueue;
import org.example.launcher.LauncherHost;
import org.example.launcher.NativeLauncher;

/**
 * A Java host in the shape of an Android activity: the callbacks are Java, alerts are answered by
 * Java code a frame after they show, the device facts come from Java, and the trace comes back to
 * Java, which checks it and writes it as JSON lines.
 *   JavaHost [--thread] APP_ROOT WRITABLE EVENTS_FILE wifi|mobile|offline [KEY=VALUE...]
 * Exit 0 when the game client started, the trace says so and the Java answer and facts reached
 * the launch; 1 when not.
 */
public final class JavaHost implements LauncherHost {
  static final String MODEL = "java-host-model";

  private final String network;
  private final Writer events;
  private final ConcurrentLinkedQueue<Long> alertsUp = new ConcurrentLinkedQueue<>();
  final List<String> trace = new ArrayList<>();
  final List<String> alertTitles = new ArrayList<>();
  volatile boolean endAsked;
  boolean screenOn;

  JavaHost(String network, Writer events) {
    this.network = network;
    this.events = events;
  }

  @Override
  public void showAlert(long alertId, String title, String message, String[] buttons) {
    System.err.println("java host: alert " + title + ": " + message + " " + Arrays.toString(buttons));
    synchronized (alertTitles) {
      alertTitles.add(title);
    }
    alertsUp.add(alertId);
  }

  @Override
  public boolean openUrl(String url) {
    return false;
  }

  @Override
  public boolean internetReachable() {
    return !network.equals("offline");
  }

  @Override
  public boolean isWifi() {
    return network.equals("wifi");
  }

  @Override
  public String deviceFact(int fact) {
    switch (fact) {
      case FACT_OS_VERSION:
        return "java " + System.getProperty("java.version");
      case FACT_DEVICE_MODEL:
        return MODEL;
      default:
        return "java-host-" + System.getProperty("os.arch");
    }
  }

  @Override
  public void keepScreenOn(boolean on) {
    screenOn = on;
  }

  @Override
  public void endProcess() {
    endAsked = true;
  }

  @Override
  public void logLine(String line) {
    System.err.println("java host log: " + line);
  }

  @Override
  public void traceLine(String json) {
    synchronized (trace) {
      trace.add(json);
    }
    try {
      events.write(json);
      events.write('\n');
      events.flush();
    } catch (IOException e) {
      throw new RuntimeException(e);
    }
  }

  private boolean traced(String... parts) {
    synchronized (trace) {
      for (String line : trace) {
        boolean all = true;
        for (String p : parts) all &= line.contains(p);
        if (all) return true;
      }
    }
    return false;
  }

  public static void main(String[] args) throws Exception {
    int a = 0;
    boolean threaded = false;
    if (a < args.length && args[a].equals("--thread")) {
      threaded = true;
      ++a;
    }
    if (args.length - a < 4) {
      System.err.println("usage: JavaHost [--thread] APP_ROOT WRITABLE EVENTS_FILE NETWORK [KEY=VALUE...]");
      System.exit(2);
    }
    String appRoot = args[a], writable = args[a + 1], eventsFile = args[a + 2], network = args[a + 3];
    String[] settings = Arrays.copyOfRange(args, a + 4, args.length);
    try (Writer events = new OutputStreamWriter(new FileOutputStream(eventsFile), StandardCharsets.UTF_8)) {
      JavaHost host = new JavaHost(network, events);
      NativeLauncher.Progress progress;
      try (NativeLauncher launch = new NativeLauncher(appRoot, writable, settings, 1280, 720,
               NativeLauncher.PLATFORM_ANDROID, host)) {
        if (threaded) launch.startThread();
        long giveUp = System.nanoTime() + 60_000_000_000L;
        while (System.nanoTime() < giveUp) {
          if (threaded ? launch.progress().ended : !launch.step()) break;
          // The player taps the first button ("update" on the mobile-data alert) a frame later.
          Long alert = host.alertsUp.poll();
          if (alert != null) launch.answerAlert(alert, 1);
          Thread.sleep(16);
        }
        progress = launch.progress();
      }
      boolean alertsAsked = network.equals("wifi") || !host.alertTitles.isEmpty();
      boolean answered = network.equals("wifi") || host.traced("\"event\":\"alert\"", "\"answer\":1");
      boolean handedOver = host.traced("\"event\":\"handover\"") && host.traced("\"event\":\"gamestart\"");
      boolean factsUsed = host.traced("\"deviceModel\":\"" + MODEL + "\"");
      boolean ok = progress.started && progress.handedOver && host.endAsked && alertsAsked && answered && handedOver
          && factsUsed;
      System.out.println((ok ? "java host ok" : "java host FAILED") + ": update scene " + progress.started
          + ", game started " + progress.handedOver + ", trace hand-over " + handedOver + ", alerts "
          + host.alertTitles + " answered " + answered + ", Java device model in a report " + factsUsed
          + ", process end asked " + host.endAsked + ", " + host.trace.size() + " trace lines, last status \""
          + progress.status + "\"");
      System.exit(ok ? 0 : 1);
    }
  }
}
