// Development preview of the load view; closed in shipped builds.
import { error } from '@sveltejs/kit';

export function load(): never {
  error(404, 'Not found');
}
