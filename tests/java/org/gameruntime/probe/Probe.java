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

    // More methods than a thread keeps among its recent lookups.
    public static final class Values {
        public static int v1() { return 1; }
        public static int v2() { return 2; }
        public static int v3() { return 3; }
        public static int v4() { return 4; }
        public static int v5() { return 5; }
        public static int v6() { return 6; }
    }

    // Its initialiser, run by the lookup of outer, looks up inner from native code.
    public static final class Nested {
        static native int lookUpInner();

        static final int seen = lookUpInner();

        public static int outer() {
            return 7;
        }

        public static int inner() {
            return 8;
        }

        public static int seen() {
            return seen;
        }
    }

    static class Broken {
        static int value = Integer.parseInt("not a number");

        public static int get() {
            return value;
        }
    }
}
