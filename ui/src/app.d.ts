// Types the routing runtime and the window share with the interface.
declare global {
  namespace App {
    interface Error {
      message: string;
    }
  }
}

export {};
