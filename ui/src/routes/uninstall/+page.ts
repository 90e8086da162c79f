// The uninstaller screen comes with a later build; until then the route answers the error page.
import { error } from '@sveltejs/kit';

export function load(): never {
  error(404, 'Not found');
}
