// The engine's Java helper class of the host layer: what the engine's own Java side
// answers on a device. Off a device nothing is ever reinstalled unless a caller says so.
package org.gameruntime.platform;

public final class EngineHelper {
    private EngineHelper() {}

    private static volatile int reinstalled = Integer.getInteger("gameruntime.reinstall", 0);

    // Non-zero when the app was installed over an older version since the last start.
    public static int checkReInstall() {
        return reinstalled;
    }

    // For games and tests that want to see the reinstalled path off a device.
    public static void setReInstall(int value) {
        reinstalled = value;
    }
}
