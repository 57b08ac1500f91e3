// placeholder for folders that hold no code yet
