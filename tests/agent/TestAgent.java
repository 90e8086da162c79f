package corvesta.testagent;

import java.lang.instrument.Instrumentation;

// The smallest Java agent: loads and does nothing, standing in for the shipped login agent.
public final class TestAgent {
    private TestAgent() {}

    public static void premain(String args, Instrumentation inst) {}
}
