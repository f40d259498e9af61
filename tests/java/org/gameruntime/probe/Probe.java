// Found through the system class loader from any native thread.
package org.gameruntime.probe;

public final class Probe {
    private Probe() {}

    public static int answer() {
        return 42;
    }

    public static int fail() {
        throw new UnsupportedOperationException("probe failure");
    }

    public static int threads() {
        return Thread.activeCount();
    }

    // Looked up first from a thread attached by native code.
    public static final class Fresh {
        public static int answer() {
            return 43;
        }
    }

    static class Broken {
        static int value = Integer.parseInt("not a number");

        public static int get() {
            return value;
        }
    }
}
