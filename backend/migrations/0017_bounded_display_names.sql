-- A display name is what every colleague's People page downloads and draws, so it is bounded
-- like the other names (organisations 200 characters, groups and roles 100): longer ones are cut
-- to 200 characters when written, and those already there are cut now. Cutting instead of
-- refusing keeps a sign-up whose name came from elsewhere (an identity provider) working.

create function public.bound_display_name() returns trigger
language plpgsql
set search_path = ''
as $$
begin
    new.display_name := left(new.display_name, 200);
    return new;
end
$$;

create trigger bound_display_name before insert or update of display_name on public.profiles
    for each row execute function public.bound_display_name();

update public.profiles set display_name = left(display_name, 200) where length(display_name) > 200;
