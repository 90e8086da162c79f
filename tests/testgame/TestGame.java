package corvesta.testgame;

// A stand-in for the game: prints what it was started with and ends with the exit code the
// arguments ask for ("--exit N"), or stays until it is killed ("--hold").
public final class TestGame {
    private TestGame() {}

    public static void main(String[] args) throws Exception {
        int exit = 0;
        boolean hold = false;
        for (int i = 0; i < args.length; i++) {
            System.out.println("[testgame] arg " + i + " " + args[i]);
            if (args[i].equals("--exit") && i + 1 < args.length) exit = Integer.parseInt(args[i + 1]);
            if (args[i].equals("--hold")) hold = true;
        }
        System.out.println("[testgame] cwd " + System.getProperty("user.dir"));
        String port = System.getenv("CORVESTA_SESSION_BROKER_PORT");
        System.out.println("[testgame] broker " + (port == null ? "none" : port));
        System.out.flush();
        while (hold) Thread.sleep(1000);
        System.exit(exit);
    }
}
